/*
 * Runs libjpeg on rows held in memory, one scan line a call, in both directions. CompressJpeg does
 * the encoding and EncodeJpeg wraps it for a pixel buffer; DecodeJpeg goes the other way. Both
 * work in the caller's vector, which may stay longer than the data, so the true length is handed
 * back beside it.
 */
#include "tools/jpeg_encode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace scanmaker {

void CompressJpeg(const uint8_t* pixels, int width, int height, int components, size_t stride, int quality,
                  bool fullChroma, JpegOut* out) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);  // a libjpeg error here ends the process: these are our own pictures
    jpeg_create_compress(&c);
    if (out->bytes.empty()) out->bytes.resize(4096);
    unsigned char* buffer = out->bytes.data();
    unsigned long size = out->bytes.size();
    // libjpeg keeps these two addresses and fills in the final buffer and length at
    // jpeg_finish_compress, so neither is read before that.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // Must follow jpeg_set_defaults, which sets the 4:2:0 factors, and come before the start.
    if (fullChroma)
        for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * c.next_scanline);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // When the room runs out libjpeg moves to a malloc'd buffer, which is ours to free; the
    // vector's own storage must not be.
    if (buffer != out->bytes.data()) {  // outgrew the buffer it was given
        out->bytes.assign(buffer, buffer + size);
        std::free(buffer);
    }
    out->size = size;
}

size_t DecodeJpeg(const void* jpeg, size_t size, std::vector<uint8_t>* out) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);  // a libjpeg error here ends the process: these are our own pictures
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, static_cast<const unsigned char*>(jpeg), static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    // The output sizes are known once jpeg_start_decompress has run.
    const size_t stride = size_t(d.output_width) * size_t(d.output_components);
    const size_t bytes = stride * d.output_height;
    if (out->size() < bytes) out->resize(bytes);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out->data() + size_t(d.output_scanline) * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return bytes;
}

std::vector<unsigned char> EncodeJpeg(const platform::PixelBuffer& pixels, int quality, bool fullChroma) {
    JpegOut out;
    CompressJpeg(pixels.data, pixels.width, pixels.height, platform::BytesPerPixel(pixels.layout), pixels.stride,
                 quality, fullChroma, &out);
    // Cuts off the unused room after the file's end.
    out.bytes.resize(out.size);
    return out.bytes;
}

}  // namespace scanmaker
