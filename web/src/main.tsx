// The page's start: the phone layout (a phone's user agent or `?mobile`) loads on demand with
// its style sheet first; otherwise the desktop shell inside the capability set.
import { StrictMode, Suspense, lazy } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { CapabilitiesProvider, isPhoneLayout } from './api';
import { AppShell } from './desktop/AppShell';

const root = document.getElementById('root')!;

if (isPhoneLayout(navigator.userAgent, window.location.search)) {
  // The phone theme's background at once, so nothing white shows while its script loads.
  root.style.backgroundColor = '#141414';
  const PhoneApp = lazy(() => import('./phone/PhoneApp'));
  createRoot(root).render(
    <StrictMode>
      <Suspense fallback={null}>
        <PhoneApp />
      </Suspense>
    </StrictMode>,
  );
} else {
  createRoot(root).render(
    <StrictMode>
      <CapabilitiesProvider>
        <AppShell />
      </CapabilitiesProvider>
    </StrictMode>,
  );
}
