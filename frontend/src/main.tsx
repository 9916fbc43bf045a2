import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./features/app/App";
import { DesktopI18nProvider } from "./i18n/I18nProvider";
import "./styles/base.css";

const root = document.getElementById("root");
if (!root) throw new Error("Marlune root element is missing");
createRoot(root).render(
  <StrictMode>
    <DesktopI18nProvider>
      <App />
    </DesktopI18nProvider>
  </StrictMode>,
);
