export function check() { return "updater"; }
