// A place in the shell for its view: renders nothing until the view lands.
export function AiServicesDialog(_: { onClose: () => void }) {
  return null;
}
