import { useCallback, useMemo, useRef, type MouseEvent } from "react";

/**
 * Handlers for a modal's overlay: a click on the overlay closes the modal, but a press that
 * starts inside the modal and ends on the overlay (a text selection, a drag) does not.
 */
export function useModalDismiss(onClose: () => void) {
  const pressedOnOverlay = useRef(false);

  const onMouseDown = useCallback((event: MouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    pressedOnOverlay.current = event.target === event.currentTarget;
  }, []);

  const onMouseUp = useCallback((event: MouseEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) pressedOnOverlay.current = false;
  }, []);

  const onClick = useCallback(
    (event: MouseEvent<HTMLElement>) => {
      const close = pressedOnOverlay.current && event.target === event.currentTarget;
      pressedOnOverlay.current = false;
      if (close) onClose();
    },
    [onClose],
  );

  return useMemo(() => ({ onMouseDown, onMouseUp, onClick }), [onMouseDown, onMouseUp, onClick]);
}
