#include "target/families/families.h"

#include <iterator>

#include "target/device_table.h"
#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"

namespace {

template <class Programmer>
std::unique_ptr<CProgramer> Make(CCommChannel* channel, Clock& clock,
                                 OperatorPrompt& prompt) {
  return std::make_unique<Programmer>(channel, clock, prompt);
}

// First match wins: the row for any other device comes last.
const TargetFamily kFamilies[] = {
    // The two S3F8 rows of the device table have device ID 1.
    {.deviceId = 1, .name = "s3f8", .label = "S3F8", .option = "s3f8",
     .fileFamilyCode = kFamilyS3F828B, .make = &Make<CProgramerSAM>},
    // Device ID 2 (ATmega128) is identified, but no programmer serves it:
    // speaking the PIC protocol to it could damage it.
    {.deviceId = 2, .name = "none", .label = "no programmer"},
    // Every dsPIC30F, dsPIC33F, PIC24H and PIC24F row.
    {.deviceId = kAnyOtherDevice, .name = "pic", .label = "PIC",
     .option = "pic", .fileFamilyCode = kFamilyDsPic33F, .versioned = true,
     .readsBack = true, .unitAddresses = true, .make = &Make<CProgramerPIC>},
};

}  // namespace

const TargetFamily& FamilyOfDevice(uint16_t deviceId) {
  for (const TargetFamily& f : kFamilies) {
    if (f.deviceId == deviceId || f.deviceId == kAnyOtherDevice) return f;
  }
  return kFamilies[std::size(kFamilies) - 1];
}

const TargetFamily* FamilyByOption(std::string_view option) {
  for (const TargetFamily& f : kFamilies) {
    if (f.option != nullptr && option == f.option) return &f;
  }
  return nullptr;
}

const TargetFamily& DefaultFamily() { return kFamilies[std::size(kFamilies) - 1]; }
