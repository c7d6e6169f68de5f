// The phone layout's place in the table until the web front-end lands.
export default function MobileApp() {
  return null;
}
