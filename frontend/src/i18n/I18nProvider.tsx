// Owns the interface language, remembers it, hands every component the dictionary of that
// language and keeps the core's desktop language (tray, native dialogs) equal to it.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { setDesktopLanguage } from "../bridge/commands";
import { en, type Dictionary } from "./en";
import { zh } from "./zh";

export type Language = "en" | "zh";

export const LANGUAGE_STORAGE_KEY = "marlune_desktop_lang";

export const dictionaries: Record<Language, Dictionary> = { en, zh };

export interface I18nValue {
  language: Language;
  setLanguage: (lang: Language) => void;
  t: Dictionary;
}

const I18nContext = createContext<I18nValue | null>(null);

export function readStoredLanguage(): Language {
  try {
    const stored = window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
    return stored === "zh" || stored === "en" ? stored : "en";
  } catch {
    return "en";
  }
}

export function DesktopI18nProvider({ children }: { children?: ReactNode }) {
  const [language, setLanguageState] = useState<Language>(readStoredLanguage);

  const setLanguage = useCallback((lang: Language) => {
    setLanguageState(lang);
    try {
      window.localStorage.setItem(LANGUAGE_STORAGE_KEY, lang);
    } catch {
      // Storage may be unavailable; the choice then lasts for this page only.
    }
  }, []);

  useEffect(() => {
    document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
    void setDesktopLanguage(language);
  }, [language]);

  const value = useMemo<I18nValue>(() => ({ language, setLanguage, t: dictionaries[language] }), [language, setLanguage]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useDesktopI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useDesktopI18n must be used within a DesktopI18nProvider");
  return value;
}
