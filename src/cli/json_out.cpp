#include "cli/json_out.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/utf8.h"
#include "target/families/families.h"
#include "target/format.h"

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF included).
size_t Utf8Length(const std::string& text, size_t i) {
  return DecodeUtf8(text, i).length;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // A valid multi-byte sequence is copied unchanged, since JSON allows raw UTF-8; only single
    // bytes reach the escaping below.
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

// The value text is stored unchecked, so the caller must pass valid JSON; a repeated key is kept
// twice, in order.
JsonObject& JsonObject::Raw(const std::string& key, std::string json) {
  members_.emplace_back(key, std::move(json));
  return *this;
}
JsonObject& JsonObject::Str(const std::string& key, const std::string& text) {
  return Raw(key, JsonString(text));
}
JsonObject& JsonObject::Num(const std::string& key, long long value) {
  return Raw(key, std::to_string(value));
}
JsonObject& JsonObject::Bool(const std::string& key, bool value) {
  return Raw(key, value ? "true" : "false");
}
JsonObject& JsonObject::Null(const std::string& key) { return Raw(key, "null"); }
JsonObject& JsonObject::Obj(const std::string& key, const JsonObject& object) {
  // Marked for Text() to indent: nested objects are kept as objects.
  nested_.push_back(members_.size());
  objects_.push_back(object);
  // The empty value is a placeholder: Text puts the rendered object from objects_ there, at the
  // member index recorded in nested_.
  return Raw(key, "");
}

// Indices in nested_ were pushed in ascending order, so one cursor walking alongside the members
// finds every nested object. With indent 0, members sit at 2 spaces and a nested object is
// rendered with Text(2), putting its members at 4 and its closing brace at 2.
std::string JsonObject::Text(int indent) const {
  const std::string pad(static_cast<size_t>(indent + 2), ' ');
  std::string out = "{";
  size_t nestedAt = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += pad + JsonString(members_[i].first) + ": ";
    if (nestedAt < nested_.size() && nested_[nestedAt] == i) {
      out += objects_[nestedAt].Text(indent + 2);
      ++nestedAt;
    } else {
      out += members_[i].second;
    }
  }
  // An object with no members is "{}"; otherwise the closing brace goes on its own line at the
  // caller's indent.
  out += members_.empty() ? "}" : "\n" + std::string(static_cast<size_t>(indent), ' ') + "}";
  return out;
}

const char* VerifyResultName(VerifyResult result) {
  switch (result) {
    case VerifyResult::NotRequested: return "not_requested";
    case VerifyResult::NotReached: return "not_reached";
    case VerifyResult::Passed: return "passed";
    case VerifyResult::Mismatch: return "mismatch";
    case VerifyResult::ReadFailed: return "read_failed";
    case VerifyResult::Stopped: return "stopped";
    case VerifyResult::Unsupported: return "unsupported";
  }
  // Reached only for a value outside the listed enumerators.
  return "not_requested";
}

namespace {

JsonObject VersionFields(uint16_t thousandths) {
  JsonObject v;
  v.Num("thousandths", thousandths).Str("text", VersionText(thousandths));
  return v;
}

// The unit the job identified, or null.
void AddDevice(JsonObject& o, const DownloadReport* r) {
  // A device entry needs the job to have identified the unit and a known name; anything else
  // reports "device": null.
  if (r != nullptr && r->identified && r->device.name != nullptr) {
    JsonObject d;
    d.Str("name", r->device.name)
        .Num("device_id", r->device.deviceId)
        // The PI of "Found MicroProcessor (ID:..., PI:...)": the upper four
        // bits of the ID reply's byte 5, which tell apart two chips of one
        // device ID (the chip's process identifier, nothing of the host).
        .Num("pi", r->device.processId)
        .Num("family_code", r->device.family)
        .Str("family", FamilyOfDevice(r->device.deviceId).name);
    o.Obj("device", d);
  } else {
    o.Null("device");
  }
}

// What the unit reported of itself, or null.
void AddTarget(JsonObject& o, const DownloadReport* r) {
  if (r != nullptr && r->targetVersionRead) {
    const bool versioned = FamilyOfDevice(r->device.deviceId).versioned;
    JsonObject t;
    t.Num("product_code", r->targetVersion.productCode)
        .Obj("app_version", VersionFields(r->targetVersion.appVersion))
        .Obj("boot_version", VersionFields(r->targetVersion.bootVersion));
    // Families without versioning report version_flag as null rather than a meaningless number.
    if (!versioned) {
      t.Null("version_flag");
    } else {
      t.Num("version_flag", r->targetVersionFlag);
    }
    if (r->targetAddressesRead) {
      JsonObject a;
      a.Num("product_code", r->targetAddresses.productCodeAddress)
          .Num("app_version", r->targetAddresses.appVersionAddress)
          .Num("aux", r->targetAddresses.auxAddress);
      t.Obj("version_addresses", a);
    } else {
      t.Null("version_addresses");
    }
    o.Obj("target", t);
  } else {
    o.Null("target");
  }
}

void AddTargetBefore(JsonObject& o, const DownloadReport* r) {
  // The versions before anything was written: the job's first version
  // read, taken before any bootloader pass.
  if (r != nullptr && r->versionsBeforeRead) {
    JsonObject b;
    b.Num("product_code", r->versionsBefore.productCode)
        .Obj("app_version", VersionFields(r->versionsBefore.appVersion))
        .Obj("boot_version", VersionFields(r->versionsBefore.bootVersion))
        .Num("version_flag", r->versionFlagBefore);
    o.Obj("target_before", b);
  } else {
    o.Null("target_before");
  }
}

void AddTargetAfter(JsonObject& o, const ResultFields& f, const DownloadReport* r) {
  // After: only what the job knows, named for how it knows it. The
  // bootloader version is the one last read (after a bootloader pass, the
  // next pass reads it again); the application is not read after it is
  // written (the unit restarts into it), so the file's version as written
  // stands for it.
  if (r != nullptr && r->identified && f.command == "program") {
    JsonObject a;
    if (r->targetVersionRead) {
      a.Obj("boot_version_read", VersionFields(r->targetVersion.bootVersion));
    } else {
      a.Null("boot_version_read");
    }
    a.Bool("bootloader_written", r->bootloaderWritten);
    // The written versions are claimed only when the outcome is "programmed" and the file's
    // versions were read; otherwise both members are null.
    const bool written = f.outcome == "programmed" && r->fileVersionRead;
    if (written) {
      a.Num("product_code_written", r->fileProductCode)
          .Obj("app_version_written", VersionFields(r->fileAppVersion));
    } else {
      a.Null("product_code_written").Null("app_version_written");
    }
    o.Obj("target_after", a);
  } else {
    o.Null("target_after");
  }
}

// The firmware file: its path, digest and versions, or null.
void AddFile(JsonObject& o, const ResultFields& f, const DownloadReport* r) {
  if (!f.firmwarePath.empty()) {
    JsonObject file;
    file.Str("path", f.firmwarePath);
    // The report's digest wins; the caller's fileSha256 is used only when there is no report or it
    // holds none, and an empty result is null.
    const std::string& sha256 =
        r != nullptr && !r->fileSha256.empty() ? r->fileSha256 : f.fileSha256;
    if (sha256.empty()) {
      file.Null("sha256");
    } else {
      file.Str("sha256", sha256);
    }
    // Versions the caller filled take precedence over those the report read from the file.
    if (f.haveFileVersions) {
      file.Obj("versions", f.fileVersions);
    } else if (r != nullptr && r->fileVersionRead) {
      JsonObject v;
      v.Num("product_code", r->fileProductCode)
          .Obj("app_version", VersionFields(r->fileAppVersion))
          .Num("version_flag", r->fileVersionFlag);
      file.Obj("versions", v);
    } else {
      file.Null("versions");
    }
    o.Obj("file", file);
  } else {
    o.Null("file");
  }
}

// The rows written and what the read-back found.
void AddVerify(JsonObject& o, const DownloadReport* r) {
  // Without a report, the counts and time are 0, verify is "not_requested" and restarted is false.
  o.Num("rows_written", r != nullptr ? r->rowsWritten : 0);
  const VerifyResult verify = r != nullptr ? r->verify : VerifyResult::NotRequested;
  o.Str("verify", VerifyResultName(verify));
  o.Num("rows_verified", r != nullptr ? r->rowsVerified : 0);
  // An address is given only for a mismatch or a failed read and when it is non-negative; every
  // other case writes null.
  if (r != nullptr && r->verifyAddress >= 0 &&
      (verify == VerifyResult::Mismatch || verify == VerifyResult::ReadFailed)) {
    o.Num("verify_address", r->verifyAddress);
  } else {
    o.Null("verify_address");
  }
  o.Num("verify_ms", r != nullptr ? r->verifyMs : 0);
  o.Bool("restarted", r != nullptr && r->restarted);
}

}  // namespace

std::string ResultJson(const ResultFields& f, int indent) {
  JsonObject o;
  o.Str("command", f.command);
  if (!f.port.empty()) o.Str("port", f.port);
  o.Str("outcome", f.outcome).Num("exit_status", f.exitStatus);
  const DownloadReport* r = f.report;
  AddDevice(o, r);
  AddTarget(o, r);
  AddTargetBefore(o, r);
  AddTargetAfter(o, f, r);
  AddFile(o, f, r);
  AddVerify(o, r);
  // A null pointer leaves the member out entirely; an empty list still gives "answers": [].
  if (f.answers != nullptr) {
    // One line: [{"question": "product_code", "answer": "forced"}, ...].
    std::string list = "[";
    for (const QuestionAnswer& a : *f.answers) {
      // A size above 1 means an element already follows the opening bracket, so a separator is
      // needed.
      if (list.size() > 1) list += ", ";
      list += "{\"question\": " + JsonString(a.question) +
              ", \"answer\": " + JsonString(a.answer) + "}";
    }
    o.Raw("answers", list + "]");
  }
  o.Num("elapsed_ms", f.elapsedMs);
  if (f.logPath.empty()) {
    o.Null("log");
  } else {
    o.Str("log", f.logPath);
  }
  // The trailing line end lets results be written one after another as separate lines.
  return o.Text(indent) + "\n";
}

JsonObject FileVersionsJson(uint16_t productCode, uint16_t appVersion,
                            int versionFlag) {
  JsonObject v;
  v.Num("product_code", productCode)
      .Obj("app_version", VersionFields(appVersion))
      .Num("version_flag", versionFlag);
  return v;
}

int WriteJsonResult(const std::string& command, const std::string& text,
                    int status) {
  // Cleared first so that a zero errno after a failure shows that no call set it, which selects
  // the "write failed" wording below.
  errno = 0;
  const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  const bool flushed = std::fflush(stdout) == 0;
  // A short write, a failed flush or a set error indicator each count as a lost result.
  if (written == text.size() && flushed && std::ferror(stdout) == 0) {
    return status;
  }
  const int error = errno;
  // Resets the error and end-of-file indicators of stdout once the failure has been detected.
  std::clearerr(stdout);
  std::fprintf(stderr,
               "quorvel-flash %s: the JSON result could not be written to "
               "standard output (%s): it is lost\n",
               command.c_str(),
               error != 0 ? std::strerror(error) : "write failed");
  // Success becomes 1 because the result never arrived; a status that already signals failure is
  // returned unchanged.
  return status == 0 ? 1 : status;
}
