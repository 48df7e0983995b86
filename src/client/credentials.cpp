// Credential resolution through the host interpreter: Django settings, the
// environment, then one whole-file read of auth_key.py.
#include "client/credentials.hpp"

#include "client/auth_key.hpp"
#include "module/binding.hpp"
#include "module/errors.hpp"

namespace zentov::py {
namespace {

Result<std::string> owned_text(PyObject* value) {
  ZP_TRY(text, to_text(value));
  return std::string(text);
}

/// settings.WORKING_SPACE when it is a str; nothing when it can't be had.
Result<std::optional<std::string>> working_space() {
  ZP_TRY(conf, import_module("django.conf"));
  ZP_TRY(settings, attr(conf.get(), "settings"));
  Ref value = Ref::steal(PyObject_GetAttrString(settings.get(), "WORKING_SPACE"));
  if (!value || !PyUnicode_Check(value.get())) {
    // Missing setting, unconfigured settings, or not a str: use the fallback.
    PyErr_Clear();
    return std::optional<std::string>();
  }
  ZP_TRY(text, owned_text(value.get()));
  return std::optional<std::string>(std::move(text));
}

/// True only when os.environ["IS_LAN"] is exactly the str "true".
bool is_lan(PyObject* os) {
  Ref os_environ = Ref::steal(PyObject_GetAttrString(os, "environ"));
  Ref value = os_environ ? Ref::steal(PyMapping_GetItemString(os_environ.get(), "IS_LAN")) : Ref();
  const bool lan = value && PyUnicode_Check(value.get()) && PyUnicode_CompareWithASCIIString(value.get(), "true") == 0;
  PyErr_Clear();
  return lan;
}

Result<std::string> fallback_directory() {
  ZP_TRY(os, import_module("os"));
  if (is_lan(os.get())) {
    ZP_TRY(sys, import_module("sys"));
    ZP_TRY(executable, attr(sys.get(), "executable"));
    // sys.executable must be a str; dirname is handed a plain str of its text.
    ZP_TRY(exe_text, to_text(executable.get()));
    ZP_TRY(path, attr(os.get(), "path"));
    ZP_TRY(dirname, attr(path.get(), "dirname"));
    ZP_TRY(exe_str, new_str(exe_text));
    PyObject* args[] = {exe_str.get()};
    ZP_TRY(dir, checked(PyObject_Vectorcall(dirname.get(), args, 1, nullptr)));
    return owned_text(dir.get());
  }
  ZP_TRY(getcwd, attr(os.get(), "getcwd"));
  ZP_TRY(cwd, checked(PyObject_CallNoArgs(getcwd.get())));
  return owned_text(cwd.get());
}

[[gnu::cold]] Error missing_key(const char* name) {
  return runtime_error(std::string(name) + " not found in auth_key.py");
}

}  // namespace

Result<Credentials> credentials_from_auth_key_file() {
  ZP_TRY(workspace, working_space());
  std::string dir;
  if (workspace) {
    dir = std::move(*workspace);
  } else {
    ZP_TRY(fallback, fallback_directory());
    dir = std::move(fallback);
  }
  const std::string path = dir + "/auth_key.py";
  FileText file = read_text_file(path);
  if (!file.ok) return runtime_error(auth_key_unreadable_message(path, file.error));
  auto community_key = extract_assignment(file.content, "COMMUNITY_KEY");
  if (!community_key) return missing_key("COMMUNITY_KEY");
  auto sponsor_key = extract_assignment(file.content, "SPONSOR_KEY");
  if (!sponsor_key) return missing_key("SPONSOR_KEY");
  return Credentials{std::move(*community_key), std::move(*sponsor_key)};
}

}  // namespace zentov::py
