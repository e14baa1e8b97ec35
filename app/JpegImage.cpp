#include "app/JpegImage.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace kestrix {

namespace {

// libjpeg reports a fatal error through error_exit, which must not return:
// it jumps back to the decoder, where nothing with a destructor is live.
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
};

void JpegErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<TJpegError*>(info->err);
  std::longjmp(error->Jump, 1);
}

void JpegNoMessage(j_common_ptr) {}

// The rows go into `rows` (RGB, width * 3 bytes each); false on a damaged or
// foreign file.
bool DecodeRows(std::string_view bytes, std::vector<unsigned char>& rows, int& width, int& height) {
  jpeg_decompress_struct info;
  TJpegError error;
  info.err = jpeg_std_error(&error.Manager);
  error.Manager.error_exit = JpegErrorExit;
  error.Manager.output_message = JpegNoMessage;
  if (setjmp(error.Jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  width = static_cast<int>(info.output_width);
  height = static_cast<int>(info.output_height);
  const size_t stride = static_cast<size_t>(width) * 3;
  rows.resize(stride * static_cast<size_t>(height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rows.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

QImage DecodeJpeg(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::vector<unsigned char> rows;
  int width = 0;
  int height = 0;
  if (!DecodeRows(bytes, rows, width, height) || width <= 0 || height <= 0) return {};
  QImage image(width, height, QImage::Format_RGB888);
  const size_t stride = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y) std::memcpy(image.scanLine(y), rows.data() + stride * static_cast<size_t>(y), stride);
  return image;
}

const QImage& KestrixPicture() {
  static const QImage picture = DecodeJpeg(KestrixPictureBytes());
  return picture;
}

}  // namespace kestrix
