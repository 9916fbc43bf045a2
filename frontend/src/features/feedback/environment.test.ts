import { describe, expect, it } from "vitest";
import { parse } from "yaml";
import { getDefaultDesktopConfig, getParsedConfig, isBetaEnvironment, rawConfig, resolveCurrentEnvironment } from "./environment";

describe("service environment", () => {
  it.each<[string, string, string, string]>([
    ["production", "production", "global", "production"],
    ["", "prod", "", "production"],
    ["", "beta", "global", "beta"],
    [" CN-BETA ", "", "", "cn-beta"],
    ["", "cn_prod", "", "cn-production"],
    ["", "production", "cn", "cn-production"],
    ["", "staging", "cn", "cn-beta"],
    ["cnx", "", "", "cn-beta"],
    ["", " Production ", "", "production"],
    ["cn-beta", "production", "global", "cn-beta"],
    ["", "beta", "cn", "cn-beta"],
    ["", "cn", "", "cn-beta"],
    ["cn-prod", "", "", "cn-production"],
    ["", "", "", "beta"],
  ])("mode %j env %j region %j resolves to %s", (mode, env, region, expected) => {
    expect(resolveCurrentEnvironment({ mode, env, region })).toBe(expected);
  });

  it("empty build values fall back to the page globals", () => {
    window.__KESTU_ENV__ = " PROD ";
    window.__KESTU_REGION__ = "CN";
    try {
      expect(resolveCurrentEnvironment({ mode: "", env: "", region: "" })).toBe("cn-production");
      expect(resolveCurrentEnvironment({ mode: "", env: "beta", region: "global" })).toBe("beta");
    } finally {
      delete window.__KESTU_ENV__;
      delete window.__KESTU_REGION__;
    }
  });

  it("this build is production with its four entries, hosts that name no real service, and no beta badge", () => {
    expect(resolveCurrentEnvironment()).toBe("production");
    expect(isBetaEnvironment()).toBe(false);
    const config = getParsedConfig();
    // Parsed when the bundle was built: the same value the text gives now.
    expect(config).toEqual(parse(rawConfig));
    expect(Object.keys(config.environments)).toEqual(["beta", "production", "cn-beta", "cn-production"]);
    for (const entry of Object.values(config.environments)) {
      for (const url of Object.values(entry.urls)) expect(new URL(url).hostname).toMatch(/\.invalid$/);
      expect(entry.urls.updater_url).toMatch(/\/latest\.json$/);
    }
    expect(getDefaultDesktopConfig().env).toBe("production");
    expect(getDefaultDesktopConfig("nope" as never).env).toBe("beta");
  });
});
