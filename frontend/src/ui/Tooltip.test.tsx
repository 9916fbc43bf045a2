import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Tooltip } from "./Tooltip";

describe("Tooltip", () => {
  it.each([
    ["empty content", ""],
    ["no content", undefined],
  ])("renders its children unwrapped for %s", (_name, content) => {
    expect(renderToStaticMarkup(<Tooltip content={content}><b>x</b></Tooltip>)).toBe("<b>x</b>");
  });

  it("wraps the children with a bubble of the position, multiline text and the extra class", () => {
    const html = renderToStaticMarkup(
      <Tooltip content="Hint" position="top-start" multiline className="extra">
        <b>x</b>
      </Tooltip>,
    );
    expect(html).toBe(
      '<span class="qtip-container extra"><b>x</b><span class="qtip-bubble qtip-bubble--top-start" role="tooltip">' +
        '<span class="qtip-bubble__text qtip-bubble__text--multiline">Hint</span></span></span>',
    );
  });

  it("defaults to a one-line bubble on top", () => {
    const html = renderToStaticMarkup(<Tooltip content="Hint">x</Tooltip>);
    expect(html).toContain('class="qtip-container"');
    expect(html).toContain('class="qtip-bubble qtip-bubble--top"');
    expect(html).toContain('class="qtip-bubble__text"');
  });
});
