import { useDesktopI18n } from "../../i18n/I18nProvider";

/** Shown in the settings overlay until the runtime status has arrived. */
export function SettingsLoading() {
  const { t } = useDesktopI18n();
  return (
    <section className="settings-loading" role="status">
      <span aria-hidden="true" />
      <strong>{t.settings.openingSettings}</strong>
    </section>
  );
}
