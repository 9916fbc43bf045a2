// A hover bubble around any element. The style sheet shows it while the wrapper is hovered.
import type { ReactNode } from "react";
import "./tooltip.css";

export type TooltipPosition = "top" | "top-start" | "top-end" | "bottom" | "bottom-start" | "bottom-end" | "left" | "right";

export interface TooltipProps {
  content?: ReactNode;
  position?: TooltipPosition;
  multiline?: boolean;
  className?: string;
  children?: ReactNode;
}

export function Tooltip({ content, position = "top", multiline = false, className = "", children }: TooltipProps) {
  if (content === undefined || content === null || content === false || content === "") return <>{children}</>;
  const textClass = multiline ? "qtip-bubble__text qtip-bubble__text--multiline" : "qtip-bubble__text";
  return (
    <span className={className ? `qtip-container ${className}` : "qtip-container"}>
      {children}
      <span className={`qtip-bubble qtip-bubble--${position}`} role="tooltip">
        <span className={textClass}>{content}</span>
      </span>
    </span>
  );
}
