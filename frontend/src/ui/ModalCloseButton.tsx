import { X } from "lucide-react";
import type { ButtonHTMLAttributes, MouseEvent } from "react";
import "./modal-close-btn.css";

export interface ModalCloseButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  onClose?: () => void;
  title?: string;
  iconSize?: number;
  size?: "sm" | "md" | "lg";
  topRight?: boolean;
  type?: "button" | "submit" | "reset";
}

/** The round close button in the corner of modal windows. */
export function ModalCloseButton({
  onClose,
  onClick,
  className,
  title = "Close",
  iconSize = 16,
  size = "md",
  topRight = true,
  type = "button",
  ...rest
}: ModalCloseButtonProps) {
  const classes = ["modal-close-btn", `modal-close-btn--${size}`];
  if (topRight) classes.push("modal-close-btn--top-right");
  if (className) classes.push(className);
  const handleClick = (event: MouseEvent<HTMLButtonElement>) => {
    onClick?.(event);
    if (!event.defaultPrevented) onClose?.();
  };
  return (
    <button {...rest} type={type} className={classes.join(" ")} title={title} aria-label={title} onClick={handleClick}>
      <X className="modal-close-btn__icon" size={iconSize} aria-hidden="true" />
    </button>
  );
}
