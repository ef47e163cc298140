// The page also knows a deployment on a web host; this program's server never marks one.
export const WEB = false;
