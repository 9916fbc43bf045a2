import icon from "../../assets/marlune-icon.svg?raw";

const ICON_URL = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(icon.trim())}`;

/** The product logo. */
export function LogoMark() {
  return <img className="logo-mark" src={ICON_URL} alt="Marlune" aria-hidden="true" draggable={false} />;
}
