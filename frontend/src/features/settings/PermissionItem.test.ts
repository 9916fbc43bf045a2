import { describe, expect, it } from "vitest";
import { en } from "../../i18n/en";
import { permissionLabel } from "./PermissionItem";

describe("permissionLabel", () => {
  it.each([
    ["not_requested", "Not Requested"],
    ["waiting_for_user", "Waiting for confirmation"],
    ["restart_required", "Restart Required"],
    ["not_applicable", "Not Applicable"],
    ["denied", "Denied"],
    ["revoked", "Denied"],
    ["something_new", "Denied"],
  ])("%s reads %j", (state, text) => {
    expect(permissionLabel(state, en)).toBe(text);
  });
});
