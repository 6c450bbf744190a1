// The bootloader update of a PIC-family download: decide whether the
// target's bootloader must be replaced by the embedded image of its product,
// and put that image into the job's buffer.
#pragma once

#include <cstdint>
#include <string>

#include "output/sink.h"
#include "target/programmer.h"

struct BootDecision {
  bool update = false;
  int resourceId = 0;
};

// Compares the target's bootloader version with the version registered for
// its product (or, when the target gave no versions in this pass, for the
// file's product). `registeredBootVersion` is job state: it keeps its value
// when no product row is found. Writes its log lines through `sink` (may be
// null).
BootDecision DecideBootUpdate(bool versionReadThisPass,
                              const VersionInfo& target,
                              uint16_t fileProductCode,
                              uint16_t& registeredBootVersion,
                              StatusSink* sink);

// The bootloader pass's preparation: the "BootLoader" box with the version
// to be written, the first 512,000 bytes of `imageBuffer` zeroed, the image
// copied in, then "[Message] : BootLoader Firmware Download \r\n" and the log
// line of the resource id. False when there is no image under that id: then
// an error line and box have been shown and the pass must not program.
bool PrepareBootloaderImage(const BootDecision& decision,
                            uint16_t registeredBootVersion,
                            uint8_t* imageBuffer, int& imageSize,
                            StatusSink* sink, OperatorPrompt& prompt);

// A build whose bootloader images are test images (placeholders without a
// working bootloader, marked "BL" at unit 0xC04) writes none of them into
// equipment unless the operator consented (DownloadJob's
// testBootloadersAllowed).
bool BootImagesAreTest();

inline constexpr const char* kTestBootloadersLine =
    "[Error] : This program carries test bootloader images, which must not "
    "be written into equipment. Download Process Stop! \r\n";

// The question before the bootloader of the file's product is written into
// a unit that did not say which product it is (caption "BootLoader", No by
// default), and the line when it is declined.
std::string UnknownProductBootQuestion(uint16_t fileProductCode);
inline constexpr const char* kUnknownProductBootCaption = "BootLoader";
inline constexpr const char* kUnknownProductRefusedLine =
    "[Message] : BootLoader Not Written: Equipment Product Unknown. Download "
    "Process Stop! \r\n";

// Why a bootloader update that the decision asks for is not written.
enum class BootRefusal {
  None,            // write it
  TestImages,      // test images and no consent to write them
  UnknownProduct,  // the operator declined: the unit's product is unknown
};

// Whether the update may go ahead. Test images without consent are refused
// at once; when the target gave no versions in this pass (the image is the
// file's product's, the unit's own product is unknown) the operator is
// asked. Writes nothing: ReportBootRefusal says why once the caller has
// restarted the unit.
BootRefusal RefuseBootUpdate(const BootDecision& decision,
                             bool versionReadThisPass,
                             bool testImagesAllowed, uint16_t fileProductCode,
                             OperatorPrompt& prompt);

// The status line (and, for test images, the Error box) of a refusal.
void ReportBootRefusal(BootRefusal refusal, StatusSink* sink,
                       OperatorPrompt& prompt);
