// The service environments the page knows (product website, API base address), and which one
// this build runs against.
import environmentsYaml from "./environments.yaml?raw";
import environmentsData from "./environments.yaml?data";

export type EnvironmentKey = "beta" | "production" | "cn-beta" | "cn-production";

export interface EnvironmentUrls {
  official_website: string;
  api_base_url: string;
  updater_url: string;
}

export interface EnvironmentEntry {
  name: string;
  bundle_id: string;
  region: "global" | "cn";
  env: "beta" | "production";
  urls: EnvironmentUrls;
}

interface ParsedConfig {
  default_env: string;
  environments: Partial<Record<EnvironmentKey, EnvironmentEntry>>;
}

/** The environment settings as shipped (YAML text). */
export const rawConfig: string = environmentsYaml;

/** The settings of `rawConfig`, parsed by the same YAML parser when the bundle was built. */
export function getParsedConfig(): ParsedConfig {
  return environmentsData as ParsedConfig;
}

/** The values fixed when the bundle is built. */
export const BUILD_ENVIRONMENT = { mode: "production", env: "production", region: "global" } as const;

declare global {
  interface Window {
    __KESTU_ENV__?: string;
    __KESTU_REGION__?: string;
    __KESTU_API_URL__?: string;
  }
}

export interface EnvironmentInputs {
  mode: string;
  env: string;
  region: string;
}

function norm(value: string | undefined): string {
  return (value ?? "").trim().toLowerCase();
}

/** The environment key for the given build values; empty values fall back to the page globals. */
export function resolveCurrentEnvironment(inputs: EnvironmentInputs = BUILD_ENVIRONMENT): EnvironmentKey {
  const globals = typeof window === "undefined" ? undefined : window;
  const mode = norm(inputs.mode);
  const env = norm(inputs.env) || norm(globals?.__KESTU_ENV__);
  const region = norm(inputs.region) || norm(globals?.__KESTU_REGION__);
  if (env === "cn-beta" || env === "cn_beta" || mode === "cn-beta") return "cn-beta";
  if (env === "cn-prod" || env === "cn-production" || env === "cn_prod" || mode === "cn-prod") return "cn-production";
  const china = region === "cn" || env.startsWith("cn") || mode.startsWith("cn");
  const production = env === "production" || env === "prod" || mode === "production" || mode === "prod";
  if (china) return production ? "cn-production" : "cn-beta";
  return production ? "production" : "beta";
}

/** The entry of the current environment, or the beta entry when the map lacks it. */
export function getDefaultDesktopConfig(key: EnvironmentKey = resolveCurrentEnvironment()): EnvironmentEntry {
  const environments = getParsedConfig().environments;
  const entry = environments[key] ?? environments.beta;
  if (!entry) throw new Error("the environment settings hold no beta entry");
  return entry;
}

/** True in a build whose environment is a beta channel. */
export function isBetaEnvironment(key: EnvironmentKey = resolveCurrentEnvironment()): boolean {
  return key === "beta" || key === "cn-beta";
}
