// The two sample sets as a whole: manifests, study structure, identifiers and transfer syntaxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "sample_files.hpp"

namespace samples::test {
namespace {

// The expected totals for one set: file count, series count, and the patient name, modality and
// SOP class shared by every file.
struct SetCase {
  std::string folder;
  std::size_t files;
  std::size_t series;
  std::string patient_name;
  std::string modality;
  std::string sop_class_uid;
};

// Lets gtest print a failing parameter as its folder name.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.folder; }

const std::vector<SetCase> kSetCases = {
    {"sample", 188, 1, "PHANTOM^CT", "CT", "1.2.840.10008.5.1.4.1.1.2"},
    {"sample-mri", 241, 8, "PHANTOM^MRI", "MR", "1.2.840.10008.5.1.4.1.1.4"},
};

// The DICOM UIDs of explicit VR little endian, JPEG lossless process 14 SV1, and lossless-only
// JPEG 2000.
constexpr const char* kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr const char* kJpegLossless = "1.2.840.10008.1.2.4.70";
constexpr const char* kJpeg2000Lossless = "1.2.840.10008.1.2.4.90";

// A UID as DICOM allows it: at most 64 characters, components of digits without leading zeros.
bool valid_uid(const std::string& uid) {
  if (uid.empty() || uid.size() > 64) return false;
  std::size_t start = 0;
  // Example: "1.2." passes "1" and "2", then reaches start == size. The last component found is
  // empty, so the UID fails. "1.02" fails on its leading zero, while a lone "0" is accepted.
  while (start <= uid.size()) {
    // When there is no further dot, find returns npos, and min turns that into the end of the
    // string for the last component.
    const std::size_t dot = std::min(uid.find('.', start), uid.size());
    const std::string part = uid.substr(start, dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (part.size() > 1 && part[0] == '0') return false;
    start = dot + 1;
  }
  return true;
}

// A prefix test: rfind at position 0 only matches at the start. Requiring the dot after the root
// rejects the root alone and any UID whose first component merely begins with the same digits.
bool under_root(const std::string& uid) { return uid.rfind(std::string(kUidRoot) + ".", 0) == 0; }

class SampleSetTest : public ::testing::TestWithParam<SetCase> {
 protected:
  // Looks up the set named by the parameter's folder.
  const SampleSet& set() const {
    const SampleSet* s = find_sample_set(GetParam().folder);
    EXPECT_NE(s, nullptr);
    return *s;
  }
};

// The manifest must name each file in the folder exactly once. Names must be bare and end in
// ".dcm", and manifest.json itself is not listed.
TEST_P(SampleSetTest, ManifestListsEveryDicomFileOfTheFolderOnce) {
  const SetCase& c = GetParam();
  const Manifest manifest = read_manifest(set());
  ASSERT_EQ(manifest.error, "");
  EXPECT_EQ(manifest.names.size(), c.files);

  std::set<std::string> listed(manifest.names.begin(), manifest.names.end());
  EXPECT_EQ(listed.size(), manifest.names.size()) << "a name appears twice";
  std::set<std::string> on_disk;
  // Only the folder's own entries are visited. A subdirectory fails the regular-file check and
  // also breaks the equality with the listed names.
  for (const auto& entry : std::filesystem::directory_iterator(set_folder(set()))) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.is_regular_file()) << name;
    if (name != "manifest.json") on_disk.insert(name);
  }
  EXPECT_EQ(listed, on_disk);
  for (const auto& name : manifest.names) {
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".dcm") << name;
  }
}

TEST_P(SampleSetTest, FilesFormOneStudyOfTheSyntheticPatient) {
  const SetCase& c = GetParam();
  const std::vector<SampleFile> files = read_sample_set(set());
  ASSERT_EQ(files.size(), c.files);

  std::set<std::string> studies, frames, sop_uids, dates, descriptions;
  std::map<long, std::set<std::string>> series_uids, series_descriptions;
  std::map<long, std::vector<long>> instances;
  std::vector<long> series_order;
  for (const SampleFile& f : files) {
    ASSERT_EQ(f.error, "") << f.name;
    EXPECT_EQ(f.patient_name, c.patient_name) << f.name;
    EXPECT_FALSE(f.patient_id.empty()) << f.name;
    EXPECT_EQ(f.modality, c.modality) << f.name;
    EXPECT_EQ(f.sop_class_uid, c.sop_class_uid) << f.name;
    EXPECT_EQ(f.meta_sop_class_uid, f.sop_class_uid) << f.name;
    EXPECT_EQ(f.meta_sop_instance_uid, f.sop_instance_uid) << f.name;
    EXPECT_EQ(f.study_date.size(), 8u) << f.name;
    EXPECT_FALSE(f.study_description.empty()) << f.name;
    EXPECT_FALSE(f.series_description.empty()) << f.name;
    // Every generated UID must be well formed and lie under the project root.
    for (const std::string* uid : {&f.study_uid, &f.series_uid, &f.sop_instance_uid, &f.frame_of_reference_uid}) {
      EXPECT_TRUE(valid_uid(*uid)) << f.name << ": " << *uid;
      EXPECT_TRUE(under_root(*uid)) << f.name << ": " << *uid;
    }
    studies.insert(f.study_uid);
    frames.insert(f.frame_of_reference_uid);
    sop_uids.insert(f.sop_instance_uid);
    dates.insert(f.study_date);
    descriptions.insert(f.study_description);
    series_uids[f.series_number].insert(f.series_uid);
    series_descriptions[f.series_number].insert(f.series_description);
    // A series number is appended only when it differs from the previous file's. Manifest order 1,
    // 1, 2, 2, 1 gives 3 entries for 2 series, which the count check below rejects.
    if (series_order.empty() || series_order.back() != f.series_number) series_order.push_back(f.series_number);
    instances[f.series_number].push_back(f.instance_number);
  }
  EXPECT_EQ(studies.size(), 1u);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(dates.size(), 1u);
  EXPECT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(sop_uids.size(), files.size()) << "SOP Instance UIDs must be unique";
  // The map's keys are series numbers, so this counts distinct series numbers.
  EXPECT_EQ(series_uids.size(), c.series);
  EXPECT_EQ(series_order.size(), c.series) << "the manifest keeps each series together";
  std::set<std::string> distinct_series_uids;
  for (const auto& [number, uids] : series_uids) {
    EXPECT_EQ(uids.size(), 1u) << "series " << number;
    EXPECT_EQ(series_descriptions[number].size(), 1u) << "series " << number;
    distinct_series_uids.insert(uids.begin(), uids.end());
    // Instance numbers count up from 1 in manifest order.
    const std::vector<long>& numbers = instances[number];
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      EXPECT_EQ(numbers[i], static_cast<long>(i) + 1) << "series " << number;
    }
  }
  EXPECT_EQ(distinct_series_uids.size(), c.series);
  // No series UID may equal the study UID.
  EXPECT_EQ(distinct_series_uids.count(*studies.begin()), 0u);
}

TEST_P(SampleSetTest, EverySeriesUsesOneTransferSyntaxThePageDecodes) {
  const std::vector<SampleFile> files = read_sample_set(set());
  std::map<long, std::set<std::string>> syntaxes;
  for (const SampleFile& f : files) syntaxes[f.series_number].insert(f.meta_transfer_syntax);
  std::map<std::string, int> series_per_syntax;
  for (const auto& [number, used] : syntaxes) {
    // Each series must be written in a single transfer syntax.
    ASSERT_EQ(used.size(), 1u) << "series " << number;
    const std::string& uid = *used.begin();
    EXPECT_TRUE(uid == kExplicitLittle || uid == kJpegLossless || uid == kJpeg2000Lossless) << uid;
    ++series_per_syntax[uid];
  }
  if (GetParam().modality == "CT") {
    EXPECT_EQ(series_per_syntax[kExplicitLittle], 1);
  } else {
    // Opening the MRI samples exercises the page's JPEG lossless decoder and its JPEG 2000 worker.
    EXPECT_GE(series_per_syntax[kJpegLossless], 1);
    EXPECT_GE(series_per_syntax[kJpeg2000Lossless], 1);
    // More than half of the MRI series must stay uncompressed: with 8 series, at least 5.
    EXPECT_GT(2 * series_per_syntax[kExplicitLittle], static_cast<int>(syntaxes.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, SampleSetTest, ::testing::ValuesIn(kSetCases),
                         [](const ::testing::TestParamInfo<SetCase>& p) {
                           // Short test names: the CT set runs as "ct" and every other set as
                           // "mri".
                           return p.param.folder == "sample" ? std::string("ct") : std::string("mri");
                         });

}  // namespace
}  // namespace samples::test
