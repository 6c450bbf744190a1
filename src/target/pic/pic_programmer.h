// The Microchip PIC24 / dsPIC family: a word-addressed image of 1672 rows
// (1536 program rows, 128 EEPROM rows, 8 configuration registers) and the
// bootloader protocol that writes it.
//
// Unit address = Intel HEX byte address / 2; a unit holds 16 bits of HEX
// data, the first data byte in its upper half.
#pragma once

#include "target/programmer.h"

constexpr int kPicRowCount = 1672;
constexpr int kPicProgramRows = 1536;  // the table's first rows

class CMemoryPIC final : public CMemory {
 public:
  CMemoryPIC(int family, int rowKind, int rowIndex, int rowLength,
             int baseAddress, int blockSize, Clock& clock);
  int StoreWord(int address, const char* hex) override;
  void PackRow() override;
  int WriteRow(CCommChannel* channel) override;
  int WriteRowTraced(CCommChannel* channel, std::FILE* trace) override;
  int GetWord(int address, int* value) override;

  // True when the row covers the unit address.
  bool Covers(int address) const;
};

class CProgramerPIC final : public CProgramer {
 public:
  CProgramerPIC(CCommChannel* channel, Clock& clock, OperatorPrompt& prompt);
  void CreateMemory(int family) override;
  int ReadTargetData() override;
  bool ProgramTarget() override;
  int ReadTargetVersion(VersionInfo* info, int* versionFlag) override;
  int ReadVersionAddresses(VersionAddresses* addresses) override;
  int ReadHexText(HexTextSource& text) override;
  bool ReadTextInfo(HexTextSource& text, int productCodeAddress,
                    uint16_t* productCode, int appVersionAddress,
                    uint16_t* appVersion, int* versionFlag) override;

  // The family's own, beside the interface: reading a file by its path
  // (hexFileName, `path`) and one unit of the image. The job reads the
  // text it converted through ReadHexText / ReadTextInfo instead.
  int ReadHexFile();
  bool ReadFileInfo(std::string path, int productCodeAddress,
                    uint16_t* productCode, int appVersionAddress,
                    uint16_t* appVersion, int* versionFlag);
  int GetProductCode();
  int GetImageWord(int address);

  // The index of the first row in table order that covers the unit
  // address, or -1; computed directly, not by searching every row.
  int RowIndexFor(int address) const;

 private:
  // The read-back after writing (verifyAfterWriting): reads the written
  // program rows with 0x02 and compares them with their blocks.
  VerifyResult VerifyWritten();
};
