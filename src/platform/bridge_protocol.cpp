/*
 * Defines both ends of the page bridge: the script that gives the page window.__qzShell, the
 * parser for the JSON text that script posts, and the builders of the scripts that answer it. A
 * call made in the page gets an id, and the message is checked here into a BridgeMessage. The
 * shell later runs settle_script with that same id to resolve or reject the pending promise.
 * Events go back through emit_script to the handlers the page registered with listen.
 */
#include "platform/bridge_protocol.h"

#include <limits>

#include "core/strict_json.h"

namespace qz {

std::string_view bridge_script() {
    // Installed once per page load at document start. Everything the native
    // side calls back lives in a closure reached only through the
    // non-enumerable __qzShellInternal, so the page cannot replace the bridge.
    static constexpr std::string_view script = R"JS((() => {
  if (window.__qzShell) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qzShell;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  function post(message) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify(Object.assign({ id }, message)));
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message ? error.message : error));
      }
    });
  }
  function settle(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try { value = JSON.parse(text); } catch (_) { value = text; }
    if (ok) call.resolve(value); else call.reject(value);
  }
  function emit(event, text) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    let payload;
    try { payload = JSON.parse(text); } catch (_) { payload = text; }
    for (const handle of Array.from(handlers.values())) {
      try { handle({ event, payload }); } catch (error) { console.error(error); }
    }
  }
  const shell = {
    invoke(command, args) {
      return post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handle) {
      const name = String(event);
      return post({ kind: 'listen', event: name }).then((listener) => {
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(listener, handle);
        let active = true;
        return () => {
          if (!active) return;
          active = false;
          const handlers = listeners.get(name);
          if (handlers) handlers.delete(listener);
          post({ kind: 'unlisten', event: name, listener }).catch(() => {});
        };
      });
    },
    openFolderDialog(options) {
      return post({ kind: 'folder_dialog', options: options || {} });
    },
    openUrl(url) {
      return post({ kind: 'open_url', url: String(url) }).then(() => undefined);
    },
  };
  Object.defineProperty(window, '__qzShellInternal', { value: Object.freeze({ settle, emit }) });
  Object.defineProperty(window, '__qzShell', { value: Object.freeze(shell), enumerable: true });
})();
)JS";
    // The view refers to static storage, so it stays valid for the life of the process.
    return script;
}

namespace {

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Result<std::string> string_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return runtime_error(std::string("bridge message without a text ") + key);
    return value->get<std::string>();
}

// Only a value the JSON type reports as an unsigned integer passes.
Result<std::uint64_t> id_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_number_unsigned()) return runtime_error(std::string("bridge message without ") + key);
    return value->get<std::uint64_t>();
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    // JSON.stringify never repeats a key; a message that does is not the page's.
    auto parsed = parse_strict_json(text, JsonParseOptions{.reject_duplicate_keys = true});
    if (!parsed) return std::move(parsed).error();
    const Json& object = *parsed;
    if (!object.is_object()) return runtime_error("bridge message is not an object");

    BridgeMessage message;
    // The id is read before the kind, so a message that lacks both is reported for its missing id.
    auto id = id_member(object, "id");
    if (!id) return std::move(id).error();
    message.id = *id;
    auto kind = string_member(object, "kind");
    if (!kind) return std::move(kind).error();

    if (*kind == "invoke") {
        message.kind = BridgeKind::Invoke;
        auto command = string_member(object, "command");
        if (!command) return std::move(command).error();
        message.command = std::move(*command);
        const Json* args = member(object, "args");
        // Missing args become an empty object; args that are present are kept whatever their type.
        message.args = args ? *args : Json::object();
    } else if (*kind == "listen" || *kind == "unlisten") {
        message.kind = *kind == "listen" ? BridgeKind::Listen : BridgeKind::Unlisten;
        auto event = string_member(object, "event");
        if (!event) return std::move(event).error();
        message.event = std::move(*event);
        if (message.kind == BridgeKind::Unlisten) {
            // Only Unlisten carries a listener; for Listen the page gets the listener id from the
            // shell's answer.
            auto listener = id_member(object, "listener");
            if (!listener) return std::move(listener).error();
            message.listener = *listener;
        }
    } else if (*kind == "folder_dialog") {
        // The options object the script sends is not read here.
        message.kind = BridgeKind::FolderDialog;
    } else if (*kind == "open_url") {
        message.kind = BridgeKind::OpenUrl;
        auto url = string_member(object, "url");
        if (!url) return std::move(url).error();
        message.url = std::move(*url);
    } else {
        return runtime_error("unknown bridge message kind " + *kind);
    }
    return message;
}

std::string settle_script(std::uint64_t id, bool ok, std::string_view json) {
    // For id 3, ok and json null, this gives window.__qzShellInternal.settle(3,true,"null"); the
    // value travels as a JSON string literal that the page parses back.
    return "window.__qzShellInternal.settle(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
           to_json_text(Json(std::string(json))) + ");";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    // Both the event name and the payload become string literals; the page looks the name up among
    // its listeners and parses the payload.
    return "window.__qzShellInternal.emit(" + to_json_text(Json(std::string(event))) + "," +
           to_json_text(Json(std::string(payload_json))) + ");";
}

}  // namespace qz
