// The stage's zoom, following the size of the workspace area for the life of the page.
import { useEffect, useRef, useState } from "react";
import { stageScale as computeStageScale } from "./geometry";

export function useStageScale() {
  const wrapperRef = useRef<HTMLDivElement>(null);
  const [stageScale, setStageScale] = useState(1);
  useEffect(() => {
    const el = wrapperRef.current;
    if (!el) return;
    const update = () => setStageScale((prev) => computeStageScale(el.clientWidth, el.clientHeight, prev));
    update();
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(update);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return { wrapperRef, stageScale };
}
