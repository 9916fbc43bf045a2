// A plausible file record for the transfer tests, named by its id.
import type { TransferFileInfo } from "../../shared/types";

export const fileRecord = (fileId: string, over: Partial<TransferFileInfo> = {}): TransferFileInfo => ({
  fileId,
  fileName: `${fileId}.bin`,
  fileSize: 10,
  fastHash: `h-${fileId}`,
  createdAtMillis: 1,
  isInstant: false,
  cachePath: `/cache/${fileId}`,
  sourcePath: "",
  uploaderDeviceId: "mq-peer",
  uploaderDeviceName: "Peer",
  ...over,
});
