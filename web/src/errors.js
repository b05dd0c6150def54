// Errors as they cross from a Worker: the same class and text as thrown there.
export function KrelErrorFromWorker(error) {
  const Kind = { TypeError, RangeError }[error.name] ?? Error;
  const e = new Kind(error.message);
  if (error.name === 'KrelError') e.name = 'KrelError';
  if (error.hresult !== undefined) e.hresult = error.hresult;
  return e;
}
