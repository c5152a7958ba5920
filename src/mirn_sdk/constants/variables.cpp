#include "kit/kit.hpp"

namespace {

using kit::ref;

ref holder(PyObject* m, const char* name, std::initializer_list<kit::named_text> entries) {
  return kit::class_builder(m, name).texts(entries).build();
}

ref model_url() {
  ref host = kit::env("SERVER_HOST", "api.mirn.io");
  ref base = kit::contains(host, kit::str("://")) ? host.copy() : kit::concat("https://", host);
  return kit::concat(kit::call_method(base, "rstrip", "/"), "/api/v1/models/<MODEL_KEY>/download-url");
}

void exec(PyObject* m) {
  ref os = kit::import("os");
  kit::setattr(m, "NODE_ID", kit::env("NODE_ID", ""));
  kit::setattr(m, "NODE_TYPE", kit::env("NODE_TYPE", ""));

  // Node-RED node types that count as a video feed.
  kit::class_builder module(m, "Module");
  module.attr("VideoFeed", holder(m, "VideoFeed", {{"type", "video-feed"}}));
  module.attr("VFVideoFile", holder(m, "VFVideoFile", {{"type", "vf-video-file"}}));
  module.attr("VFUsbCamera", holder(m, "VFUsbCamera", {{"type", "vf-usb-camera"}}));
  module.attr("VFIpCamera", holder(m, "VFIpCamera", {{"type", "vf-ip-camera"}}));
  module.add();

  // The status key must not begin with "redis_": stream cleanup removes those.
  kit::class_builder prefix(m, "PREFIX");
  prefix.attr("REDIS", holder(m, "REDIS", {{"STATUS", "mirn_status"}}));
  prefix.attr("MQTT", holder(m, "MQTT", {{"DEBUG", "mirn_debug"}, {"CLOUD", "mirn_cloud"}}));
  prefix.add();

  kit::setattr(m, "KEY",
               holder(m, "KEY",
                      {{"TLWH", "tlwh"},
                       {"SCORE", "score"},
                       {"LABEL", "label"},
                       {"CLASS_ID", "class_id"},
                       {"ROI_ID", "roi_id"},
                       {"ROI_NAME", "roi_name"}}));
  kit::setattr(m, "MODEL_TYPE",
               holder(m, "MODEL_TYPE",
                      {{"INTERNAL", "internal"},
                       {"TF_YOLO", "tf_yolo"},
                       {"OPENVINO", "openvino"},
                       {"TF_LITE", "tf_lite"},
                       {"TensorRT", "tensorrt"},
                       {"TF_V1", "tf_v1"},
                       {"TF_V2", "tf_v2"},
                       {"TORCH", "torch"}}));

  ref path = kit::getattr(os, "path");
  ref home = kit::call_method(path, "expanduser", "~/.mirn_sdk");
  kit::setattr(m, "BASE_MODEL_DIR", kit::env("MIRN_MODEL_DIR", kit::call_method(path, "join", home, "models")));
  kit::setattr(m, "TOKEN_FILE", kit::env("MIRN_TOKEN_FILE", kit::call_method(path, "join", home, "device_token")));
  kit::setattr(m, "MODEL_URL", model_url());
}

}  // namespace

KIT_MODULE(variables, exec,
           "The node's identity and the kit's settings.\n"
           "\n"
           "Node-RED node types, key and topic prefixes, mapping keys, model types\n"
           "and model locations. Values a deployment sets come from the environment,\n"
           "read once when this module loads.")
