/*
 * Reads the target's and the file's product identity and asks the operator before a file of
 * another product or an older version is programmed. ReadTargetIdentity runs first and leaves the
 * version addresses in TargetIdentity. ReadFileIdentity then uses those addresses to find the
 * product code and version in the converted image. CheckProductAndVersion compares the two sides.
 * Lines go out through the programmer's PostStatus and boxes through its prompt.
 */
#include "download/checks.h"

#include <cstdio>
#include <string>

bool ReadTargetIdentity(CProgramer& programmer, TargetIdentity& target) {
  // Read into scratch records: a failed read leaves what an earlier pass
  // learnt untouched.
  VersionInfo info;
  int flag = target.versionFlag;
  // Only a result of 1 counts as a read.
  const bool read = programmer.ReadTargetVersion(&info, &flag) == 1;
  if (read) {
    target.info = info;
    target.versionFlag = flag;
    target.everRead = true;
    VersionAddresses addresses;
    // addressResult changes only after a successful version read. A failed read keeps the previous
    // pass's result, so addresses learnt earlier stay in use.
    target.addressResult = programmer.ReadVersionAddresses(&addresses);
    if (target.addressResult != 0) target.addresses = addresses;
  }
  // This also runs when no pass has yet read the addresses, so the line is posted again in each
  // such pass and the defaults are set again.
  if (target.addressResult == 0) {
    programmer.PostStatus("[Message] : Version Address Read - Fail \r\n");
    target.addresses.productCodeAddress = kDefaultProductCodeAddress;
    target.addresses.appVersionAddress = kDefaultAppVersionAddress;
    target.addresses.auxAddress = kDefaultAuxAddress;
  }
  return read;
}

bool ReadFileIdentity(CProgramer& programmer, const uint8_t* image,
                      int imageSize, const VersionAddresses& addresses,
                      FileIdentity& file) {
  const bool found = programmer.ReadBufferInfo(
      reinterpret_cast<const char*>(image), imageSize,
      static_cast<int>(addresses.productCodeAddress), &file.productCode,
      static_cast<int>(addresses.appVersionAddress), &file.appVersion,
      &file.versionFlag);
  if (!found) {
    programmer.PostStatus(
        "[Message] : Product Code Read Fail. Download Process Stop! \r\n");
    programmer.PostStatus("[Message] : Check Download File Again \r\n");
    programmer.prompt.Message(
        BoxStyle::Error, "Error",
        "Firmware file can't be read. \r\nPlease recheck the downloaded file.");
    return false;
  }
  // A file with version flag 0 is refused with an information box only, and no status line is
  // posted.
  if (file.versionFlag == 0) {
    programmer.prompt.Message(
        BoxStyle::Information, "File Version",
        "Wrong firmware file! \r\nPlease download the latest version.");
    return false;
  }
  return true;
}

int CheckProductAndVersion(uint16_t targetProductCode, CProgramer& programmer,
                           uint16_t fileProductCode, uint16_t fileAppVersion,
                           uint16_t targetAppVersion, int targetFlag) {
  // Any difference goes to the operator, including a target code of 0 passed for an unknown
  // product. This branch returns before the version comparison, so after a Yes the versions are
  // not compared.
  if (fileProductCode != targetProductCode) {
    static const char kWarning[] =
        "Product code error. \r\n \r\nProduct codes that are read are "
        "different from the inside firmware file. \n\rIf wrong firmware file "
        "is downloaded, it could cause severe damage. \r\n \r\n ";
    const std::string question =
        std::string(kWarning) + " Equipment product code : " +
        std::to_string(targetProductCode) + " \r\n  Firmware product code : " +
        std::to_string(fileProductCode) +
        " \r\n \r\nDo you want to continue?";
    if (programmer.prompt.Ask(BoxStyle::WarningQuestion, "Product Code",
                              question)) {
      programmer.PostStatus("[Message] : Product Code Mismatch. \r\n");
      return 1;
    }
    programmer.PostStatus(
        "[Message] : Product Code Mismatch. Download Process Stop! \r\n");
    return 0;
  }
  // The question comes only when the target reports flag 1 and the file is strictly older. For
  // example, a file at 0x0102 on a target at 0x0103 asks, while equal versions pass without a
  // question. Neither answer posts a line.
  if (targetFlag == 1 && fileAppVersion < targetAppVersion) {
    return programmer.prompt.Ask(
               BoxStyle::Question, "Product Code",
               "The firmware file to be updated is lower than the product "
               "version \r\n \r\nDo you want to download?")
               ? 1
               : 0;
  }
  return 1;
}
