import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { invoke } from './transport';

export const capabilityKeys = [
  'external_ai', 'folder_import', 'apple_photos', 'google_photos', 'video', 'speech',
  'vision', 'on_device_models', 'share_sheet', 'reveal_files', 'updates',
] as const;

export type Capabilities = Record<(typeof capabilityKeys)[number], boolean>;

const allSetTo = (value: boolean) =>
  Object.fromEntries(capabilityKeys.map((key) => [key, value])) as Capabilities;

export const defaultCapabilities: Capabilities = allSetTo(true);
export const phoneCapabilities: Capabilities = allSetTo(false);

export function isPhoneAgent(userAgent: string): boolean {
  return /iPhone|iPad|iPod/.test(userAgent);
}

/** The phone layout: a phone's user agent, or a `mobile` parameter (any value). */
export function isPhoneLayout(userAgent: string, search: string): boolean {
  return isPhoneAgent(userAgent) || new URLSearchParams(search).has('mobile');
}

const CapabilitiesContext = createContext<Capabilities>(defaultCapabilities);

/** Asks once at mount; an answer replaces the whole set, a failure keeps the first value. */
export function CapabilitiesProvider({ children }: { children: ReactNode }) {
  const [set, setSet] = useState<Capabilities>(() =>
    isPhoneAgent(navigator.userAgent) ? phoneCapabilities : defaultCapabilities,
  );
  useEffect(() => {
    let cancelled = false;
    invoke<Capabilities>('capabilities').then(
      (answer) => {
        if (!cancelled && typeof answer === 'object' && answer !== null) setSet(answer);
      },
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, []);
  return <CapabilitiesContext.Provider value={set}>{children}</CapabilitiesContext.Provider>;
}

export function useCapabilities(): Capabilities {
  return useContext(CapabilitiesContext);
}
