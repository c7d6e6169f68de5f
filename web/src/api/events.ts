import { listen } from './transport';

type Payload<T> = (payload: T) => void;

const payloadOnly = <T>(name: string, callback: Payload<T>) =>
  listen<T>(name, (event) => callback(event.payload));

export type AgentEvent = 'delta' | 'composing' | 'tool' | 'done' | 'error' | 'cancelled';

/** The chat run's events, by their short name. */
export const onAgent = <T = Record<string, unknown>>(name: AgentEvent, callback: Payload<T>) =>
  payloadOnly<T>('agent-' + name, callback);
export const onRedrawRequest = <T = Record<string, unknown>>(callback: Payload<T>) =>
  payloadOnly<T>('redraw-request', callback);
export const onSelectionChanged = <T = { picked: string[]; viewing: string | null }>(
  callback: Payload<T>,
) => payloadOnly<T>('selection-changed', callback);
export const onModelProgress = <T = { name: string; done: number; total: number }>(
  callback: Payload<T>,
) => payloadOnly<T>('model-progress', callback);
