// The run-time of converted Pine Script modules. Converted scripts are not made in this version,
// so the worker that imports it first finds nothing here yet.
export {};
