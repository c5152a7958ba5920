/*
 * Maps a model's name, and optionally a configured hint, to one of the architecture strings held
 * as class attributes of ModelArchitecture. check_model_architecture takes the hint from a
 * configuration dictionary and returns it when valid; otherwise it calls
 * detect_model_architecture, which tests the lower-cased name for known fragments in a fixed
 * order. Both read the class, the logger and each other through module globals, so the values are
 * taken from the class as it stands at the time of the call. A name that matches nothing gives the
 * OTHER value.
 */
#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::ref;

// The first text is the attribute name the C++ code looks up, the second the value that callers
// receive and configurations must use: "yolov8" is a valid base_model, "YOLOv8" is not. The two
// need not correspond by rule; YOLOv9 has the value "yolo_v9".
constexpr kit::named_text kArchitectures[] = {
    {"YOLOv3", "yolov3"},
    {"YOLOv3_TINY", "yolov3_tiny"},
    {"YOLOv4", "yolov4"},
    {"YOLOv4_TINY", "yolov4_tiny"},
    {"YOLOv5", "yolov5"},
    {"YOLOv6", "yolov6"},
    {"YOLOv7", "yolov7"},
    {"YOLOv8", "yolov8"},
    {"YOLOv9", "yolo_v9"},
    {"YOLOR", "yolor"},
    {"YOLOX", "yolox"},
    {"YOLOX_NANO", "yolox_nano"},
    {"YOLOX_TINY", "yolox_tiny"},
    {"YOLOX_S", "yolox_s"},
    {"YOLOX_M", "yolox_m"},
    {"YOLOX_L", "yolox_l"},
    {"YOLOX_X", "yolox_x"},
    {"MIRN_PERSON_DETECTION", "mirn_person_detection"},
    {"YOLOX_MIX", "person_detection"},
    {"FasterRCNN", "faster_rcnn"},
    {"RT_DETR", "rtdetr"},
    {"RF_DETR", "rfdetr"},
    {"SSD", "ssd"},
    {"OTHER", "other"},
};

// Versions tried in this order, anywhere in the name; "tiny" counts only for v3 and v4.
struct yolo_version {
  // Lower case, because it is searched for in the lower-cased model name.
  const char* text;
  // This and the next field hold attribute names of ModelArchitecture, not the values returned.
  const char* architecture;
  const char* tiny;
};

// The first version found wins, so a name holding both "v5" and "v8" counts as v5.
constexpr yolo_version kYoloVersions[] = {
    {"v3", "YOLOv3", "YOLOv3_TINY"}, {"v4", "YOLOv4", "YOLOv4_TINY"}, {"v5", "YOLOv5", nullptr},
    {"v6", "YOLOv6", nullptr},       {"v7", "YOLOv7", nullptr},       {"v8", "YOLOv8", nullptr},
    {"v9", "YOLOv9", nullptr},
};

ref text_list(std::initializer_list<const char*> items) {
  ref l = kit::list();
  for (const char* s : items) kit::append(l, kit::str(s));
  return l;
}

bool occurs(PyObject* text, PyObject* name_lower) { return kit::contains(name_lower, text); }
bool occurs(const char* text, PyObject* name_lower) { return occurs(kit::str(text), name_lower); }

// `value == text` as Python compares them, for values of any type.
bool same_as(PyObject* value, const char* text) { return kit::compare(value, kit::str(text), Py_EQ); }

// The values of the public attributes of the class as it stands now.
ref valid_architectures(PyObject* cls) {
  // The set is rebuilt on each call, so attributes added or replaced at run time count. Its
  // members are values, not names, and must be hashable.
  ref names = kit::check(PyObject_Dir(cls));
  ref values = kit::check(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    // Skips __doc__, __module__ and the like, whose values would otherwise pass as architectures.
    // The length is tested before the first character is read.
    if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') continue;
    kit::check(PySet_Add(values, kit::getattr(cls, name)));
  }
  return values;
}

// borrow takes a reference of its own, so the result outlives the temporary the caller passed in.
// The value is checked against str because the class attributes can be replaced from Python.
ref architecture_result(PyObject* value) { return ref::borrow(kit::expect_result(value, &PyUnicode_Type, false)); }

ref member_result(PyObject* cls, const char* name) { return architecture_result(kit::getattr(cls, name)); }

ref yolo_architecture(PyObject* cls, PyObject* name_lower) {
  for (const yolo_version& v : kYoloVersions) {
    // Traced for "yolov4_tiny_416": "v3" is absent, "v4" is found, "tiny" is found, so the result
    // is "yolov4_tiny". "yolov8_tiny" gives plain "yolov8", as that row has no tiny entry.
    if (!occurs(v.text, name_lower)) continue;
    return member_result(cls, v.tiny && occurs("tiny", name_lower) ? v.tiny : v.architecture);
  }
  // A YOLO name with no listed version, such as "yolo_custom", ends here without the log line that
  // the general fallback writes.
  return member_result(cls, "OTHER");
}

KIT_BODY(detect_model_architecture, model_name_arg, base_model_arg) {
  PyObject* model_name = model_name_arg.text();
  PyObject* base_model = base_model_arg.text_or_none();
  ref cls = a.global("ModelArchitecture");
  ref name_lower = kit::call_method(model_name, "lower");

  // None, an empty string and "other" all mean that there is no hint. The hint is compared as
  // written, without lower-casing.
  if (base_model != Py_None && PyUnicode_GET_LENGTH(base_model) > 0 && !same_as(base_model, "other")) {
    ref valid = valid_architectures(cls);
    if (kit::contains(valid, base_model)) {
      // A mismatch with the name is logged but does not change the result: hint "yolov8" with
      // model "person_v2" returns "yolov8". A hint outside the valid set is ignored silently and
      // the name decides.
      if (!occurs(base_model, name_lower))
        kit::warning(a.global("logger"),
                     kit::concat("Base model '", base_model, "' not found in model name '", model_name, "'"));
      return ref::borrow(base_model);
    }
  }

  // "yolor" and "yolox" both contain "yolo", so they must be tested before it. The YOLOX sizes are
  // not told apart here: "yolox_nano" as a name gives "yolox", while as a hint it is returned as
  // it is.
  if (occurs("yolor", name_lower)) return member_result(cls, "YOLOR");
  if (occurs("yolox", name_lower)) return member_result(cls, "YOLOX");
  if (occurs("yolo", name_lower)) return yolo_architecture(cls, name_lower);
  if (occurs("ssd", name_lower)) return member_result(cls, "SSD");
  // These are matched by the attribute's value rather than a fixed text, so "rtdetr_r50" matches
  // through "rtdetr".
  for (const char* detr : {"RT_DETR", "RF_DETR"}) {
    ref value = kit::getattr(cls, detr);
    if (occurs(value, name_lower)) return architecture_result(value);
  }
  // Both fragments are needed, in any order and with anything between them.
  if (occurs("faster", name_lower) && occurs("rcnn", name_lower)) return member_result(cls, "FasterRCNN");

  ref other = kit::getattr(cls, "OTHER");
  kit::info(a.global("logger"), kit::concat("Could not detect architecture from model name '", model_name,
                                            "', defaulting to '", other, "'"));
  return architecture_result(other);
}
kit::fn_spec detect_model_architecture_def() {
  return {"detect_model_architecture",
          {arg("model_name"), arg("base_model", Py_None)},
          detect_model_architecture,
          "The architecture of a model from its name.\n"
          "\n"
          "A valid base_model hint wins over the name.",
          {{"model_name", "str"}, {"base_model", "Optional[str]"}, {"return", "str"}}};
}

KIT_BODY(check_model_architecture, config_arg, model_name_arg) {
  PyObject* config = config_arg.exact(&PyDict_Type);
  PyObject* model_name = model_name_arg.text();
  ref architecture = kit::dict_get(config, "base_model");
  // A missing key and a false value such as None or an empty string are both treated as "other".
  if (!architecture || !kit::truth(architecture)) architecture = kit::str("other");

  ref name_lower = kit::call_method(model_name, "lower");
  ref logger = a.global("logger");
  if (!occurs(architecture, name_lower))
    kit::warning(logger, kit::concat("Architecture '", architecture, "' not matched to model name '", model_name, "'"));

  ref valid = valid_architectures(a.global("ModelArchitecture"));
  bool is_other = same_as(architecture, "other");
  // "other" is itself in the valid set, so it is tested separately; without that test an unset
  // base_model would be returned at once and the name never tried.
  if (!is_other && kit::contains(valid, architecture)) return architecture_result(architecture);

  if (is_other)
    kit::info(logger, kit::concat("Model architecture (", architecture,
                                  ") was not defined, will try to detect from model name (", model_name, ")"));
  else
    kit::info(logger, kit::concat("Undefined model architecture '", architecture,
                                  "', will try to detect from model name (", model_name, ")"));
  // The rejected value is passed on as the hint, and detection ignores it for the same reason it
  // was rejected here. With base_model "yolov99" and model "yolov8s" the result is "yolov8".
  ref found = kit::call(a.global("detect_model_architecture"), model_name, architecture);
  return architecture_result(found);
}
kit::fn_spec check_model_architecture_def() {
  return {"check_model_architecture",
          {arg("config"), arg("model_name")},
          check_model_architecture,
          "The architecture configured under \"base_model\" when it is valid.\n"
          "\n"
          "Otherwise the one the model name tells.",
          {{"config", "dict"}, {"model_name", "str"}, {"return", "str"}}};
}

void exec(PyObject* m) {
  ref get_logger = kit::import_from("mirn_sdk.logging", "get_logger");
  kit::setattr(m, "get_logger", get_logger);
  // The function bodies read the "logger" global, so this has to succeed before they are called.
  kit::module_logger(m, get_logger, "KABRIX");

  kit::class_builder architectures(m, "ModelArchitecture");
  architectures.doc("Constants for supported model architectures.");
  architectures.texts(kArchitectures);
  architectures.add();

  // Each entry is also the value of a YOLOX_ constant above; the plain "yolox" is not among them.
  kit::setattr(m, "AVAILABLE_YOLOX_ARCHITECTURES",
               text_list({"yolox_nano", "yolox_tiny", "yolox_l", "yolox_m", "yolox_x", "yolox_s"}));

  kit::class_builder(m, "YoloModelFilesInfo")
      .doc("File extensions for YOLO model files.")
      .attr("MODEL_FILE_EXTS", text_list({".pth", ".pt", ".weights", ".tar", ".onnx"}))
      .attr("LABEL_FILE_EXTS", text_list({".txt", ".names"}))
      .attr("EXTRA_INFO_FILE_EXTS", text_list({".json"}))
      .add();

  // These values are not members of ModelArchitecture, whose Faster R-CNN value is "faster_rcnn",
  // so as a base_model they lead to detection from the name.
  kit::class_builder(m, "FasterRcnnBackbone")
      .doc("Faster R-CNN backbone architectures.")
      .attr("RESNET50_FPN", kit::str("faster_rcnn_resnet50"))
      .attr("RESNET101_FPN", kit::str("faster_rcnn_resnet101"))
      .add();

  kit::def(m, detect_model_architecture_def());
  kit::def(m, check_model_architecture_def());
}

}  // namespace

KIT_MODULE(kabrix, exec,
           "The detector architectures the kit knows.\n"
           "\n"
           "And the recognition of a model's architecture from the node's\n"
           "configuration and the model's name.")
