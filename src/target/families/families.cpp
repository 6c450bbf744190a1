#include "target/families/families.h"

#include <iterator>

#include "target/pic/pic_programmer.h"
#include "target/sam/sam_programmer.h"

namespace {

template <class Programmer>
std::unique_ptr<CProgramer> Make(CCommChannel* channel, Clock& clock,
                                 OperatorPrompt& prompt) {
  return std::make_unique<Programmer>(channel, clock, prompt);
}

// The S3F8 family's `--family` value was "sam" before it was named as in
// JSON; scripts written then still work.
constexpr const char* kS3f8Aliases[] = {"sam", nullptr};

// One row a kind; the default family comes first.
const TargetFamily kFamilies[] = {
    // Every dsPIC30F, dsPIC33F, PIC24H and PIC24F row.
    {.kind = FamilyKind::Pic, .name = "pic", .label = "PIC", .option = "pic",
     .fileFamilyCode = kFamilyDsPic33F, .versioned = true, .readsBack = true,
     .unitAddresses = true, .make = &Make<CProgramerPIC>},
    // The S3F828B and S3F84ZB.
    {.kind = FamilyKind::S3f8, .name = "s3f8", .label = "S3F8",
     .option = "s3f8", .aliases = kS3f8Aliases,
     .fileFamilyCode = kFamilyS3F828B, .make = &Make<CProgramerSAM>},
    // The ATmega128 is identified, but no programmer serves it: speaking
    // the PIC protocol to it could damage it.
    {.kind = FamilyKind::NoProgrammer, .name = "none",
     .label = "no programmer"},
};

bool Names(const TargetFamily& f, std::string_view value) {
  if (f.option == nullptr) return false;
  if (value == f.option) return true;
  for (const char* const* a = f.aliases; a != nullptr && *a != nullptr; ++a) {
    if (value == *a) return true;
  }
  return false;
}

}  // namespace

const TargetFamily& FamilyOfDevice(const DeviceEntry& device) {
  for (const TargetFamily& f : kFamilies) {
    if (f.kind == device.kind) return f;
  }
  return DefaultFamily();
}

const TargetFamily& FamilyOfDevice(uint16_t deviceId) {
  const DeviceEntry* row = kDeviceTable;
  while (row->name != nullptr && row->deviceId != deviceId) ++row;
  return FamilyOfDevice(*row);
}

const TargetFamily* FamilyByOption(std::string_view value) {
  for (const TargetFamily& f : kFamilies) {
    if (Names(f, value)) return &f;
  }
  return nullptr;
}

std::vector<const TargetFamily*> FamiliesWithOption() {
  std::vector<const TargetFamily*> out;
  for (const TargetFamily& f : kFamilies) {
    if (f.option != nullptr) out.push_back(&f);
  }
  return out;
}

std::vector<std::string> FamilyOptionValues() {
  std::vector<std::string> out;
  for (const TargetFamily* f : FamiliesWithOption()) out.emplace_back(f->option);
  for (const TargetFamily* f : FamiliesWithOption()) {
    for (const char* const* a = f->aliases; a != nullptr && *a != nullptr; ++a)
      out.emplace_back(*a);
  }
  return out;
}

std::string FamilyOptionList(std::string_view separator) {
  std::string out;
  for (const TargetFamily* f : FamiliesWithOption()) {
    if (!out.empty()) out += separator;
    out += f->option;
  }
  return out;
}

const TargetFamily& DefaultFamily() { return kFamilies[0]; }
