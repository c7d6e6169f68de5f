import './pop.css';

// The phone layout's root; its views mount here as they land.
export default function MobileApp() {
  return <div className="pop" data-layout="phone" />;
}
