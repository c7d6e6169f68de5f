// Answers can come back out of order: a control numbers its asks and keeps only the last one's.
import { useCallback, useRef } from 'react';

/** `ask()` starts an ask and gives a check that holds while no later ask has started. */
export function useLatestAsk(): () => () => boolean {
  const counter = useRef(0);
  return useCallback(() => {
    const mine = ++counter.current;
    return () => mine === counter.current;
  }, []);
}
