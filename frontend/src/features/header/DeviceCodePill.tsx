import type { KeyboardEvent } from "react";
import { useDesktopI18n } from "../../i18n/I18nProvider";
import { normalizeDeviceCode } from "../../shared/deviceCode";
import { Toast } from "../../ui/toastManager";

/** The groups shown for a code: digits 1-3, 4-6 and 7-9, empty groups left out. */
export function deviceCodeGroups(code: string): string[] {
  const digits = normalizeDeviceCode(code);
  return [digits.slice(0, 3), digits.slice(3, 6), digits.slice(6, 9)].filter((group) => group !== "");
}

/** This device's code in the header; a click copies every digit of it. */
export function DeviceCodePill({ code }: { code: string }) {
  const { t } = useDesktopI18n();
  const groups = deviceCodeGroups(code);
  if (groups.length === 0) return null;
  const digits = normalizeDeviceCode(code);

  const copy = () => {
    if (!digits) return;
    navigator.clipboard.writeText(digits).then(
      () => Toast.success(t.header.deviceCodeCopied, 2000),
      () => undefined,
    );
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    copy();
  };

  return (
    <div
      className="device-code-card"
      role="button"
      tabIndex={0}
      title={t.header.deviceCodeTooltip}
      onClick={copy}
      onKeyDown={onKeyDown}
    >
      <span className="device-code-card__label">{t.header.deviceCodeLabel}</span>
      <span className="device-code-card__digits">
        {groups.map((group, i) => (
          <span key={i} className="device-code-card__group">
            {group}
          </span>
        ))}
      </span>
    </div>
  );
}
