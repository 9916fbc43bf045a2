// A page of the shared pieces for the browser tests and their screenshots. It is built only for
// the tests and never shipped with the application.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { DesktopI18nProvider } from "../i18n/I18nProvider";
import "../styles/base.css";
import { Gallery } from "./Gallery";

const root = document.getElementById("root");
if (!root) throw new Error("Marlune root element is missing");
createRoot(root).render(
  <StrictMode>
    <DesktopI18nProvider>
      <Gallery />
    </DesktopI18nProvider>
  </StrictMode>,
);
