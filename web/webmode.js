// The page also knows a deployment on a web host, marked by the window's PELORIN_WEB before the
// page's modules load; this program's server never sets that mark. Read once.
export const WEB = globalThis.window?.PELORIN_WEB === true;
