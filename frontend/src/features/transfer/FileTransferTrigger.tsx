// Stand-in for the drawer's tab: a button with the file count, until the tab itself is built.
import { useDesktopI18n } from "../../i18n/I18nProvider";

export interface FileTransferTriggerProps {
  cachedCount: number;
  isOpen: boolean;
  onClick: () => void;
}

export function FileTransferTrigger({ cachedCount, isOpen, onClick }: FileTransferTriggerProps) {
  const { t } = useDesktopI18n();
  const classes = ["file-transfer-trigger"];
  if (isOpen) classes.push("file-transfer-trigger--active");
  return (
    <button type="button" className={classes.join(" ")} title={t.transfer.triggerTooltip} aria-label={t.transfer.triggerTooltip}
      onClick={onClick}
    >
      {cachedCount > 0 && <span className="file-transfer-trigger__badge">{cachedCount}</span>}
    </button>
  );
}
