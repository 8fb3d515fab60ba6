// The release content-security policy the shell sends with the page, with its build-time
// host names replaced by reserved test names. The directives and their order are the
// shell's; the page must run under it without a single violation.
import { createHash } from "node:crypto";

export function releasePolicy(scriptBytes) {
  const scriptHash = `'sha256-${createHash("sha256").update(scriptBytes).digest("base64")}'`;
  return [
    "default-src 'self'",
    [
      "connect-src 'self'",
      "https://*.realtime.example.test wss://*.realtime.example.test",
      "http://127.0.0.1:54321 ws://127.0.0.1:54321 http://127.0.0.1:55321 ws://127.0.0.1:55321",
      "http://127.0.0.1:3001 http://localhost:3030 http://localhost:3001",
      "https://workspace.example.test https://dev.workspace.example.test https://*.preview.example.test",
      "https://*.s3.example.test https://*.s3.eu-west-1.example.test https://storage.example.test https://*.storage.example.test",
      "https://*.ingest.crash.example.test https://*.ingest.us.crash.example.test",
    ].join(" "),
    "img-src 'self' data: asset: http://asset.localhost",
    "style-src 'self'",
    `script-src 'self' ${scriptHash}`,
    "worker-src 'self' blob:",
    "frame-ancestors 'none'",
    "base-uri 'self'",
  ].join("; ");
}
