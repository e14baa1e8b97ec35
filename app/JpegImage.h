// The program's picture (splash and about box): our own JPEG, embedded at
// build time and decoded through libjpeg (Qt's image plugins are optional on
// a target system, libjpeg is a dependency of the package).
#pragma once

#include <string_view>

#include <QImage>

namespace kestrix {

// The bytes of app/res/Kestrix.jpg.
std::string_view KestrixPictureBytes();

// The decoded image; a null image when the bytes are not a readable JPEG.
QImage DecodeJpeg(std::string_view bytes);

// The program's picture, decoded once.
const QImage& KestrixPicture();

}  // namespace kestrix
