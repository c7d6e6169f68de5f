// Selection reports may land out of order and the application keeps the last one it received,
// so only one is in flight; a newer report replaces the one waiting behind it.
import { setSelection } from '../api';

type Report = { ids: string[]; viewing: string | null };

export function selectionReporter(send: (ids: string[], viewing: string | null) => Promise<unknown> = setSelection) {
  let inFlight = false;
  let waiting: Report | null = null;
  const pump = () => {
    if (inFlight || waiting === null) return;
    const { ids, viewing } = waiting;
    waiting = null;
    inFlight = true;
    send(ids, viewing)
      .catch(() => undefined)
      .finally(() => {
        inFlight = false;
        pump();
      });
  };
  return (ids: string[], viewing: string | null) => {
    waiting = { ids, viewing };
    pump();
  };
}
