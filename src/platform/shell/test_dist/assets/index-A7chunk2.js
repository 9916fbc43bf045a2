export function relaunch() { return "process"; }
