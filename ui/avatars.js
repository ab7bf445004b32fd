// Only inline raster images in standard base64: no SVG (it can carry script), no remote address.
const acceptable = /^data:image\/(?:png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]+$/;

export function applyAvatar(image, fallback, value, onError) {
  image.onerror = () => {
    image.hidden = true;
    fallback.removeAttribute('hidden');
    if (onError) onError('The profile photo could not be displayed.');
  };
  const shown = typeof value === 'string' && acceptable.test(value);
  image.hidden = !shown;
  fallback.toggleAttribute('hidden', shown);
  if (shown) image.src = value;
  else image.removeAttribute('src');
}
