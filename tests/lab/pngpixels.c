/* Prints what a PNG shows, independent of how it was encoded: "<width> <height> <hash>", the
 * hash being 64-bit FNV-1a over the pixels as 8-bit RGBA rows. The lab's clipboard flows
 * compare an image copied on one display with what the other display pastes.
 *
 *   pngpixels FILE */
#include <spng.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pngpixels FILE\n");
    return 2;
  }
  FILE *file = fopen(argv[1], "rb");
  if (!file) {
    perror(argv[1]);
    return 1;
  }
  spng_ctx *ctx = spng_ctx_new(0);
  spng_set_png_file(ctx, file);
  spng_set_image_limits(ctx, 16384, 16384);
  struct spng_ihdr ihdr;
  size_t size = 0;
  int error = spng_get_ihdr(ctx, &ihdr);
  if (!error) error = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  unsigned char *pixels = error ? NULL : malloc(size);
  if (!error && !pixels) error = SPNG_EMEM;
  if (!error) error = spng_decode_image(ctx, pixels, size, SPNG_FMT_RGBA8, 0);
  if (error) {
    fprintf(stderr, "pngpixels: %s\n", spng_strerror(error));
    return 1;
  }
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < size; ++i) {
    hash ^= pixels[i];
    hash *= 0x100000001b3ULL;
  }
  printf("%u %u %016llx\n", ihdr.width, ihdr.height, (unsigned long long)hash);
  free(pixels);
  spng_ctx_free(ctx);
  fclose(file);
  return 0;
}
