// The call itself cannot be cancelled: a late answer simply finds nobody waiting.
export function withTimeout(promise, milliseconds, message) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), milliseconds);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}
