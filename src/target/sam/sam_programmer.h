// The byte-addressed S3F8 family: 644 rows (512 flash rows and 128 EEPROM
// rows of 128 bytes, 4 overlapping fuse rows of 4 bytes) and the bootloader
// protocol that writes them.
#pragma once

#include "target/programmer.h"

constexpr int kSamRowCount = 644;

class CMemorySAM final : public CMemory {
 public:
  CMemorySAM(int family, int rowKind, int rowIndex, int rowLength,
             int baseAddress, int blockSize, Clock& clock);
  int StoreWord(int address, const char* hex) override;
  void PackRow() override;
  int WriteRow(CCommChannel* channel) override;
  int WriteRowTraced(CCommChannel* channel, std::FILE* trace) override;
  int GetWord(int address, int* value) override;
};

class CProgramerSAM final : public CProgramer {
 public:
  CProgramerSAM(CCommChannel* channel, Clock& clock, OperatorPrompt& prompt);
  void CreateMemory(int family) override;
  int ReadTargetData() override;
  bool ProgramTarget() override;
  int ReadTargetVersion(VersionInfo* info, int* versionFlag) override;
  int ReadHexText(HexTextSource& text) override;
  bool ReadTextInfo(HexTextSource& text, int productCodeAddress,
                    uint16_t* productCode, int appVersionAddress,
                    uint16_t* appVersion, int* versionFlag) override;

  // The family's own, beside the interface: reading a file by its path
  // (hexFileName). The job reads the text it converted through
  // ReadHexText instead.
  int ReadHexFile();

  // The index of the first row in table order that covers the byte address
  // (fuse windows overlap: 0x20000..0x20003 go to fuse row 0, 0x20004,
  // 0x20005, 0x20006 to rows 1, 2, 3), or -1.
  int RowIndexFor(int address) const;
};
