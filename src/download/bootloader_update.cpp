/*
 * Decides from the product table whether a target's bootloader must be replaced, lets test images
 * and operator consent veto that, and loads the embedded image into the job's buffer.
 * DecideBootUpdate runs first and updates the job's registered boot version, which
 * PrepareBootloaderImage later shows to the operator. RefuseBootUpdate runs between the two and
 * only returns a reason, which ReportBootRefusal later turns into a line and, for test images, a
 * box. Every function here accepts a null sink.
 */
#include "download/bootloader_update.h"

#include <cstdio>
#include <cstring>

#include "download/bootimages/bootimages.h"
#include "download/product_table.h"

namespace {

// Both helpers drop the text when the sink is null.
void Log(StatusSink* sink, const std::string& text) {
  if (sink != nullptr) sink->LogLine(text);
}

void Status(StatusSink* sink, const std::string& text) {
  if (sink != nullptr) sink->StatusLine(text);
}

// The end row stands for "no product": its product code is 0.
const ProductEntry* Lookup(uint16_t productCode) {
  const ProductEntry& row = FindProduct(productCode);
  return row.productCode != 0 ? &row : nullptr;
}

// The part of the image buffer cleared before a bootloader image goes in.
constexpr size_t kBootClearSize = 512000;

}  // namespace

BootDecision DecideBootUpdate(bool versionReadThisPass,
                              const VersionInfo& target,
                              uint16_t fileProductCode,
                              uint16_t& registeredBootVersion,
                              StatusSink* sink) {
  BootDecision decision;
  if (versionReadThisPass) {
    Log(sink, "Target Version Info Read Success  \r\n");
    // A product code missing from the table gives no update, and registeredBootVersion keeps its
    // earlier job value, which the log line below then prints.
    if (const ProductEntry* row = Lookup(target.productCode)) {
      registeredBootVersion = row->bootVersion;
      // Any difference, older or newer, replaces the bootloader.
      if (target.bootVersion != row->bootVersion) {
        decision.update = true;
        decision.resourceId = row->resourceId;
      }
    }
    // For example, target boot version 0x1F4 against a row's 0x1F5 sets update with the row's
    // resource id, and the line logs both values.
    char line[160];
    std::snprintf(line, sizeof line,
                  "Version Check : Target Boot Version : 0x%x, Registered "
                  "Boot Version : 0x%x  \r\n",
                  static_cast<unsigned>(target.bootVersion),
                  static_cast<unsigned>(registeredBootVersion));
    Log(sink, line);
  } else {
    Log(sink, "Target Version Info Read Fail  \r\n");
    // Without versions from the target, the file's product decides. A registered version of 0
    // means that product has no bootloader to write. Any other value always asks for an update,
    // because the target's own version is unknown.
    const ProductEntry* row = Lookup(fileProductCode);
    if (row != nullptr && row->bootVersion != 0) {
      registeredBootVersion = row->bootVersion;
      decision.update = true;
      decision.resourceId = row->resourceId;
    }
  }
  return decision;
}

bool PrepareBootloaderImage(const BootDecision& decision,
                            uint16_t registeredBootVersion,
                            uint8_t* imageBuffer, int& imageSize,
                            StatusSink* sink, OperatorPrompt& prompt) {
  char text[160];
  // The version is printed in thousandths with one decimal, so a registered 1500 shows as 1.5.
  std::snprintf(text, sizeof text,
                "BootLoader is updated with the latest version. \r\nThe "
                "version of the BootLoader to be updated is %0.1f",
                static_cast<double>(static_cast<float>(registeredBootVersion) /
                                    1000.0f));
  prompt.Message(BoxStyle::Information, "BootLoader", text);

  // The buffer must hold at least kBootClearSize bytes. Clearing it first keeps any tail of the
  // firmware text from lying behind a shorter bootloader image.
  std::memset(imageBuffer, 0, kBootClearSize);
  if (!LoadBootloaderImage(decision.resourceId, imageBuffer, imageSize)) {
    // Cannot happen with the shipped table; programming whatever the buffer
    // holds would be worse than stopping.
    char line[160];
    std::snprintf(line, sizeof line,
                  "[Error] : BootLoader Image Not Found (ResourceID : 0x%x). "
                  "Download Process Stop! \r\n",
                  static_cast<unsigned>(decision.resourceId));
    Status(sink, line);
    prompt.Message(BoxStyle::Error, "Error",
                   "BootLoader Image Not Found. \r\nDownload Process Stop!");
    return false;
  }
  Status(sink, "[Message] : BootLoader Firmware Download \r\n");
  char line[96];
  std::snprintf(line, sizeof line, "BootLoader Download. ResourceID : 0x%x  \r\n",
                static_cast<unsigned>(decision.resourceId));
  Log(sink, line);
  return true;
}

bool BootImagesAreTest() { return EmbeddedBootImagesAreTest(); }

std::string UnknownProductBootQuestion(uint16_t fileProductCode) {
  // A code missing from the table still yields the end row, so the question names that row's
  // model.
  const ProductEntry& row = FindProduct(fileProductCode);
  char text[400];
  std::snprintf(text, sizeof text,
                "The equipment did not report its product code. \r\n \r\n"
                "The BootLoader of product %u (%s) is to be written into it. "
                "If the equipment is another product, it could cause severe "
                "damage. \r\n \r\nDo you want to write it?",
                static_cast<unsigned>(fileProductCode), row.modelName);
  return text;
}

BootRefusal RefuseBootUpdate(const BootDecision& decision,
                             bool versionReadThisPass,
                             bool testImagesAllowed, uint16_t fileProductCode,
                             OperatorPrompt& prompt) {
  // Nothing to write means nothing to refuse, and the operator is not asked.
  if (!decision.update) return BootRefusal::None;
  // Checked before the question: an image that may not be written at all
  // is not offered to the operator.
  if (BootImagesAreTest() && !testImagesAllowed) return BootRefusal::TestImages;
  // When the versions were read in this pass, the image belongs to the target's own reported
  // product and no question is asked.
  if (!versionReadThisPass &&
      !prompt.Ask(BoxStyle::WarningQuestionDefaultNo,
                  kUnknownProductBootCaption,
                  UnknownProductBootQuestion(fileProductCode))) {
    return BootRefusal::UnknownProduct;
  }
  return BootRefusal::None;
}

void ReportBootRefusal(BootRefusal refusal, StatusSink* sink,
                       OperatorPrompt& prompt) {
  switch (refusal) {
    case BootRefusal::None:
      return;
    case BootRefusal::TestImages: {
      Status(sink, kTestBootloadersLine);
      // The box says what the line says, without the line's tag and end.
      std::string text = kTestBootloadersLine;
      const std::string tag = "[Error] : ";
      // rfind at position 0 tests whether the text starts with the tag. Stripping the tag and then
      // the trailing spaces, CR and LF turns "[Error] : This ... Stop! \r\n" into "This ...
      // Stop!".
      if (text.rfind(tag, 0) == 0) text.erase(0, tag.size());
      while (!text.empty() &&
             (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
      prompt.Message(BoxStyle::Error, "Error", text);
      return;
    }
    case BootRefusal::UnknownProduct:
      // The operator's own No: a line, no box, as for the product question.
      Status(sink, kUnknownProductRefusedLine);
      return;
  }
}
