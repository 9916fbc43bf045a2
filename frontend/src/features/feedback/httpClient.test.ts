import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FEEDBACK_PATH, getOrCreateGuestId, GUEST_ID_KEY, submitFeedback, type FeedbackPayload } from "./feedbackService";
import { DesktopApiError, executeRequest, resolveUrl } from "./httpClient";

describe("resolveUrl", () => {
  it.each([
    ["/api/feedback", "https://api.example.invalid", "https://api.example.invalid/api/feedback"],
    ["api/feedback", "https://api.example.invalid///", "https://api.example.invalid/api/feedback"],
    ["/x", "https://api.example.invalid/v1/", "https://api.example.invalid/v1/x"],
    ["https://other.invalid/y", "https://api.example.invalid", "https://other.invalid/y"],
    ["http://127.0.0.1:9/y", "https://api.example.invalid", "http://127.0.0.1:9/y"],
  ])("%s under %s", (path, base, expected) => {
    expect(resolveUrl(path, base)).toBe(expected);
  });

  it("uses the page global before the environment's address", () => {
    expect(resolveUrl("/a")).toBe("https://api.marlune.invalid/a");
    window.__KESTU_API_URL__ = "http://127.0.0.1:4000/";
    try {
      expect(resolveUrl("/a")).toBe("http://127.0.0.1:4000/a");
    } finally {
      delete window.__KESTU_API_URL__;
    }
  });
});

type Fetch = typeof fetch;
const BASE = "http://127.0.0.1:4000";

function respond(status: number, body: string, type?: string, statusText = "Status"): Fetch {
  return (async () =>
    new Response(body, { status, statusText, headers: type ? { "content-type": type } : {} })) as unknown as Fetch;
}

/** A fetch that never answers (or answers its head and never the body) until aborted. */
function stalled(headOnly: boolean): Fetch {
  return ((_url: string, init: RequestInit) =>
    new Promise((resolve, reject) => {
      const never = new Promise<string>(() => undefined);
      init.signal?.addEventListener("abort", () => {
        if (!headOnly) reject(new DOMException("aborted", "AbortError"));
      });
      if (headOnly) {
        resolve({ ok: true, status: 200, headers: new Headers({ "content-type": "text/plain" }), text: () => never });
      }
    })) as unknown as Fetch;
}

async function failure(promise: Promise<unknown>): Promise<DesktopApiError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(DesktopApiError);
    return error as DesktopApiError;
  }
  throw new Error("the request succeeded");
}

describe("executeRequest", () => {
  beforeEach(() => {
    window.__KESTU_API_URL__ = BASE;
  });
  afterEach(() => {
    delete window.__KESTU_API_URL__;
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it.each<[string, Fetch, unknown]>([
    ["JSON", respond(200, '{"id":"7"}', "application/json; charset=utf-8"), { id: "7" }],
    ["text", respond(200, "thanks", "text/plain"), "thanks"],
    ["no type", respond(200, '{"id":"7"}'), '{"id":"7"}'],
    ["unparsable JSON", respond(200, "{nope", "application/json"), null],
  ])("a success answers the body: %s", async (_name, fetcher, expected) => {
    vi.stubGlobal("fetch", fetcher);
    expect(await executeRequest("POST", "/x", { a: 1 })).toEqual(expected);
  });

  it.each<[string, Fetch, { message: string; status: number; code?: string }]>([
    [
      "error and message",
      respond(400, '{"error":"bad input","message":"other","code":"E_BAD"}', "application/json"),
      { message: "bad input", status: 400, code: "E_BAD" },
    ],
    ["only message", respond(422, '{"message":"bad"}', "application/json"), { message: "bad", status: 422 }],
    [
      "neither",
      respond(503, "{}", "application/json", "Service Unavailable"),
      { message: "HTTP 503: Service Unavailable", status: 503 },
    ],
    ["text body", respond(500, "boom", "text/plain", "Server Error"), { message: "HTTP 500: Server Error", status: 500 }],
  ])("a status outside 2xx fails: %s", async (_name, fetcher, expected) => {
    vi.stubGlobal("fetch", fetcher);
    const error = await failure(executeRequest("POST", "/x"));
    expect({ message: error.message, status: error.status, code: error.code }).toEqual({ code: undefined, ...expected });
    expect(error.name).toBe("DesktopApiError");
  });

  it.each<[string, unknown, string]>([
    ["with a message", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["without a message", new TypeError(""), "Network connection failed. Please check your network settings."],
    ["not an error", "refused", "Network connection failed. Please check your network settings."],
  ])("a failure to reach the server is a network error %s", async (_name, thrown, message) => {
    vi.stubGlobal("fetch", async () => {
      throw thrown;
    });
    const error = await failure(executeRequest("POST", "/x"));
    expect([error.message, error.status, error.code]).toEqual([message, 0, "NETWORK_ERROR"]);
  });

  it.each([
    ["no answer", false],
    ["a head and a stalled body", true],
  ])("%s times out after the time-out", async (_name, headOnly) => {
    vi.useFakeTimers();
    vi.stubGlobal("fetch", stalled(headOnly));
    const outcome = failure(executeRequest("POST", "/api/feedback", undefined, { timeoutMs: 15_000 }));
    await vi.advanceTimersByTimeAsync(14_999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = await outcome;
    expect([error.message, error.status, error.code]).toEqual([
      `Request timeout (15000ms): ${BASE}/api/feedback`,
      408,
      "REQUEST_TIMEOUT",
    ]);
  });

  it("sends JSON with its header, a form as it is, and extra headers win", async () => {
    const seen: RequestInit[] = [];
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
      seen.push(init);
      return new Response("{}", { headers: { "content-type": "application/json" } });
    });
    await executeRequest("POST", "/x", { a: 1 });
    await executeRequest("POST", "/x", "raw text");
    const form = new FormData();
    await executeRequest("POST", "/x", form);
    await executeRequest("POST", "/x", { a: 1 }, { headers: { "Content-Type": "text/x" } });
    expect(seen.map((init) => [init.body, (init.headers as Record<string, string>)["Content-Type"]])).toEqual([
      ['{"a":1}', "application/json"],
      ["raw text", "application/json"],
      [form, undefined],
      ['{"a":1}', "text/x"],
    ]);
  });
});

describe("guest id", () => {
  afterEach(() => {
    window.localStorage.clear();
    vi.restoreAllMocks();
  });

  it("is created once, stored and reused", () => {
    const id = getOrCreateGuestId();
    expect(id).toMatch(/^guest_[0-9a-f-]{30}$/);
    expect(window.localStorage.getItem(GUEST_ID_KEY)).toBe(id);
    expect(getOrCreateGuestId()).toBe(id);
  });

  it("without storage is new on every call", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const a = getOrCreateGuestId();
    const b = getOrCreateGuestId();
    expect(a).toMatch(/^guest_[0-9a-f-]{30}$/);
    expect(b).toMatch(/^guest_[0-9a-f-]{30}$/);
    expect(a).not.toBe(b);
  });
});

describe("submitFeedback", () => {
  const payload: FeedbackPayload = {
    category: "bug",
    content: "It broke",
    clientPlatform: "linux",
    clientVersion: "2.10.1",
    deviceName: "desk",
    deviceFingerprint: "",
    userId: "guest_1",
  };
  let sent: { url: string; init: RequestInit }[];
  beforeEach(() => {
    window.__KESTU_API_URL__ = BASE;
    sent = [];
  });
  afterEach(() => {
    delete window.__KESTU_API_URL__;
    vi.unstubAllGlobals();
  });
  const answer = (body: string, type: string) =>
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      sent.push({ url, init });
      return new Response(body, { headers: { "content-type": type } });
    });

  it("with logs sends the form in order, without the guest id or empty fields", async () => {
    answer('{"id":"fb-1","message":"ok"}', "application/json");
    const result = await submitFeedback({ ...payload, contact: "a@b.c" }, new Blob([new Uint8Array([0x1f, 0x8b])]));
    expect(result).toEqual({ success: true, id: "fb-1", message: "ok" });
    expect(sent[0]!.url).toBe(`${BASE}${FEEDBACK_PATH}`);
    const form = sent[0]!.init.body as FormData;
    expect([...form.keys()]).toEqual(["category", "content", "contact", "clientPlatform", "clientVersion", "deviceName", "log"]);
    const log = form.get("log") as File;
    expect([log.name, log.size]).toEqual(["marlune_logs.gz", 2]);
  });

  it("without logs sends JSON with the guest id and leaves absent values out; a text answer has no id", async () => {
    answer("thanks", "text/plain");
    const result = await submitFeedback({ ...payload, deviceFingerprint: undefined });
    expect(result).toEqual({ success: true, id: "" });
    expect(JSON.parse(sent[0]!.init.body as string)).toEqual({
      category: "bug",
      content: "It broke",
      clientPlatform: "linux",
      clientVersion: "2.10.1",
      deviceName: "desk",
      userId: "guest_1",
    });
  });
});
