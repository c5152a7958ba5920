/*
 * Builds Redis key names for nodes and turns image frames into text and back, with a resize
 * alongside, all as functions of a Python module. On the way out a frame becomes encoded or raw
 * bytes and then text; the way back reverses the text step first and then decodes the image. The
 * text carries neither the encoder nor the base64 choice, so both ends must pass the same ones.
 * The bodies reach cv2, numpy, binascii and PREFIX as module globals, which exec puts in place.
 */
#include <algorithm>
#include <climits>
#include <cmath>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

// Used both as Encoder values and as the extension handed to imencode. A further format needs a
// constant here, a test in supported and an attribute in exec.
constexpr const char* kJpg = ".jpg";
constexpr const char* kBmp = ".bmp";

// Node "n1" and port 2 give "redis_n1_2". The stream cleanup in trimbo.cpp accepts only ASCII
// digits after "redis_<id>_", so a change of this form must be made there too.
KIT_BODY(gen_redis_key_local, node_id, port) { return kit::concat("redis_", node_id.text(), "_", port.integer()); }
kit::fn_spec gen_redis_key_local_def() {
  return {"gen_redis_key_local",
          {arg("node_id"), arg("port")},
          gen_redis_key_local,
          "The Redis key of a node's output port: \"redis_<node_id>_<port>\"."};
}

KIT_BODY(gen_redis_key_status, node_id) {
  ref status = kit::getattr(kit::getattr(a.global("PREFIX"), "REDIS"), "STATUS");
  return kit::concat(status, "_", node_id.text());
}
kit::fn_spec gen_redis_key_status_def() {
  return {"gen_redis_key_status",
          {arg("node_id")},
          gen_redis_key_status,
          "The Redis key of a node's status record.\n"
          "\n"
          "It is \"<PREFIX.REDIS.STATUS>_<node_id>\"."};
}

// Only the Encoder members; the envelope's JSON brings them back as plain text.
bool supported(PyObject* encoder) { return kit::equals(encoder, kJpg) || kit::equals(encoder, kBmp); }

// Bytes as JSON-safe text: base64, or one character per byte (Latin-1).
ref as_text(const kit::args& a, PyObject* data, bool with_base64) {
  if (with_base64) {
    // b2a_base64 ends its output with a newline unless told not to, and it returns bytes, hence
    // the decode.
    ref encoded = kit::call_method(a.global("binascii"), "b2a_base64", data, kw("newline", false));
    return kit::call_method(encoded, "decode", "ascii");
  }
  // Latin-1 maps each byte to the code point of the same number (0xFF to U+00FF), so no byte value
  // can fail.
  kit::buffer view(data);
  return kit::check(PyUnicode_DecodeLatin1(view.data(), view.size(), nullptr));
}

// The pixel bytes of a frame in row, column, channel order; a contiguous frame is
// used as it is, any other one is copied.
ref pixel_bytes(PyObject* image) {
  // A slice that skips columns, for example, is not contiguous; tobytes then writes its pixels out
  // in C order.
  if (kit::buffer(image, PyBUF_C_CONTIGUOUS, kit::if_offered)) return ref::borrow(image);
  return kit::call_method(image, "tobytes");
}

// The encoded bytes of a frame, or nothing when OpenCV reports a failure.
ref encode(const kit::args& a, PyObject* image, PyObject* encoder) {
  // imencode returns a pair of success flag and buffer. The empty ref for a false flag becomes
  // None in the callers.
  ref result = kit::call_method(a.global("cv2"), "imencode", encoder, image);
  if (!kit::truth(kit::getitem(result, kit::integer(0)))) return {};
  return kit::getitem(result, kit::integer(1));
}

// Text back to bytes; nothing when the text is not what the encoding makes.
ref from_text(const kit::args& a, PyObject* text, bool with_base64) {
  // binascii.Error and UnicodeEncodeError both derive from ValueError, so one filter covers both
  // branches.
  try {
    if (with_base64) return kit::call_method(a.global("binascii"), "a2b_base64", text);
    if (PyUnicode_Check(text)) return kit::check(PyUnicode_AsLatin1String(text));
    // A bytes-like object is already raw data and passes through unchanged.
    return ref::borrow(text);
  } catch (kit::error&) {
    // Invalid base64 and characters beyond one byte are value errors.
    kit::catch_only(PyExc_ValueError);
    return {};
  }
}

ref decode(const kit::args& a, PyObject* data) {
  // imdecode raises on an empty buffer, while for bytes that are no image it returns None.
  if (kit::length(data) == 0) return kit::none();
  ref np = a.global("np");
  ref cv2 = a.global("cv2");
  ref array = kit::call_method(np, "frombuffer", data, kw("dtype", kit::getattr(np, "uint8")));
  return kit::call_method(cv2, "imdecode", array, kit::getattr(cv2, "IMREAD_UNCHANGED"));
}

KIT_BODY(img_to_str, image, encoder, with_base64_arg) {
  bool with_base64 = with_base64_arg.truth();
  // Raw pixels go out without shape or dtype: a 2x3 uint8 frame with 3 channels is 18 characters,
  // or 24 as base64, and the receiver has to know its dimensions.
  if (encoder.is_none()) {
    ref pixels = pixel_bytes(image);
    return as_text(a, pixels, with_base64);
  }
  if (!supported(encoder)) return kit::none();
  ref encoded = encode(a, image, encoder);
  if (!encoded) return kit::none();
  return as_text(a, encoded, with_base64);
}
kit::fn_spec img_to_str_def() {
  return {"img_to_str",
          {arg("image"), arg("encoder"), arg("with_base64", false)},
          img_to_str,
          "The frame as JSON-safe text; None for an unsupported encoder.\n"
          "\n"
          "Encoded with an Encoder member (or its raw pixels for None), as base64\n"
          "or one character per byte."};
}

KIT_BODY(str_to_img, img_as_str, encoder, with_base64) {
  // Checked ahead of the encoder, so a None left by a failed img_to_str raises here whatever the
  // encoder is.
  if (!PyUnicode_Check(img_as_str) && !PyObject_CheckBuffer(img_as_str))
    kit::raise_arg_type(img_as_str.name(), "str", img_as_str);
  if (!encoder.is_none() && !supported(encoder)) return kit::none();
  ref data = from_text(a, img_as_str, with_base64.truth());
  if (!data) return kit::none();
  if (!encoder.is_none()) return decode(a, data);
  ref np = a.global("np");
  ref flat = kit::call_method(np, "frombuffer", data, kw("dtype", kit::getattr(np, "uint8")));
  return kit::call_method(flat, "copy");  // writable, like a decoded image
}
kit::fn_spec str_to_img_def() {
  return {"str_to_img",
          {arg("img_as_str"), arg("encoder"), arg("with_base64", false)},
          str_to_img,
          "The frame back from img_to_str's text.\n"
          "\n"
          "A flat pixel array for encoder None; None for text that does not decode."};
}

// JPEG is lossy, so base64_to_img gives back a frame of the same size but not the exact pixels.
KIT_BODY(img_to_base64str, image) {
  ref encoded = encode(a, image, kit::str(kJpg));
  if (!encoded) return kit::none();
  return as_text(a, encoded, true);
}
kit::fn_spec img_to_base64str_def() {
  return {"img_to_base64str", {arg("image")}, img_to_base64str, "The frame as base64 text of its JPEG."};
}

KIT_BODY(base64_to_img, b64_bytes) {
  // None passes through here, whereas str_to_img raises for it.
  if (b64_bytes.is_none()) return kit::none();
  ref data = from_text(a, b64_bytes, true);
  if (!data) return kit::none();
  return decode(a, data);
}
kit::fn_spec base64_to_img_def() {
  return {"base64_to_img",
          {arg("b64_bytes")},
          base64_to_img,
          "The frame from base64 of an encoded image.\n"
          "\n"
          "None for input that is not one."};
}

[[noreturn]] void bad_size() { kit::raise(PyExc_ValueError, "size must be (width, height), two positive integers"); }

long long positive_int(PyObject* v) {
  long long x = kit::to_ll(kit::expect_int(v, "size"));
  // OpenCV holds image dimensions as C int, hence the upper bound.
  if (x <= 0 || x > INT_MAX) bad_size();
  return x;
}

KIT_BODY(resize, image, zoom_arg, size_arg) {
  if (image.is_none()) return kit::none();
  ref shape = kit::getattr(image, "shape");
  // A frame's shape starts with height, then width, the reverse of the (width, height) order in
  // size and dsize.
  long long height = kit::to_ll(kit::getitem(shape, kit::integer(0)));
  long long width = kit::to_ll(kit::getitem(shape, kit::integer(1)));
  long long w, h;
  if (!size_arg.is_none()) {
    // With a size given, zoom is not even validated.
    ref size = kit::tuple_of(size_arg);
    if (PyTuple_GET_SIZE(size.get()) != 2) bad_size();
    w = positive_int(PyTuple_GET_ITEM(size.get(), 0));
    h = positive_int(PyTuple_GET_ITEM(size.get(), 1));
  } else if (!zoom_arg.is_none()) {
    double zoom = zoom_arg.real();
    // The negated comparison also rejects NaN, for which zoom > 0 is false; infinity passes it and
    // is stopped by isfinite.
    if (!(zoom > 0) || !std::isfinite(zoom)) kit::raise(PyExc_ValueError, "zoom must be a positive number");
    double sw = std::round(static_cast<double>(width) * zoom), sh = std::round(static_cast<double>(height) * zoom);
    // Tested while still double, because converting an out-of-range double to an integer is
    // undefined behaviour.
    if (sw > INT_MAX || sh > INT_MAX) kit::raise(PyExc_ValueError, "zoom makes the frame too large");
    // A thin frame keeps at least one pixel: 100x3 at zoom 0.1 rounds to 10x0 and becomes 10x1.
    w = std::max(1LL, static_cast<long long>(sw));
    h = std::max(1LL, static_cast<long long>(sh));
  } else {
    // This is the caller's own frame, not a copy, so writing to the result changes the input.
    return ref::borrow(image);
  }
  // The method depends on area, not on each side: 640x480 to 320x960 keeps 307200 pixels and so
  // takes INTER_LINEAR. Both target sides are at most INT_MAX, so their product fits in long long.
  ref cv2 = a.global("cv2");
  // Area averaging keeps detail when shrinking; bilinear is the usual choice to enlarge.
  const char* method = w * h < width * height ? "INTER_AREA" : "INTER_LINEAR";
  ref dsize = kit::tuple({kit::integer(w).get(), kit::integer(h).get()});
  return kit::call_method(cv2, "resize", image, dsize, kw("interpolation", kit::getattr(cv2, method)));
}
kit::fn_spec resize_def() {
  return {"resize",
          {kit::posonly("image"), arg("zoom", nullptr), arg("size", nullptr)},
          resize,
          "The frame scaled by zoom, or to size (width, height), which wins.\n"
          "\n"
          "Unchanged without either."};
}

void exec(PyObject* m) {
  // The attribute names must match the strings that the bodies pass to a.global.
  kit::setattr(m, "binascii", kit::import("binascii"));
  kit::setattr(m, "cv2", kit::import("cv2"));
  kit::setattr(m, "np", kit::import("numpy"));
  kit::setattr(m, "PREFIX", kit::import_from("mirn_sdk.constants", "PREFIX"));

  // The members are plain strings compared by value, so a caller may pass ".jpg" without using
  // this class.
  kit::class_builder(m, "Encoder")
      .doc("Frame encodings: the file extensions that OpenCV's imencode takes.")
      .attr("JPG", kit::str(kJpg))
      .attr("BMP", kit::str(kBmp))
      .add();

  kit::def(m, gen_redis_key_local_def());
  kit::def(m, gen_redis_key_status_def());
  kit::def(m, img_to_str_def());
  kit::def(m, str_to_img_def());
  kit::def(m, img_to_base64str_def());
  kit::def(m, base64_to_img_def());
  kit::def(m, resize_def());
}

}  // namespace

KIT_MODULE(utils, exec,
           "Redis key names and frame encodings.\n"
           "\n"
           "The key names of a node's outputs and status, and the frame encodings\n"
           "that the payload envelope carries as JSON text.")
