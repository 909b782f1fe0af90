// VPREDICT: functions of the variance parameters with first-order (delta-method) standard
// errors. The statement copies its directive lines to the directive file (.kvf) while the
// command file is read (PARSEVPREDICT); after the fit the variance-components report hands
// over the components on the sigma scale with their approximate variance matrix on the same
// scale, and RUNVPREDICT evaluates the directives into the .kvp file, the XML element
// "Vpredict" and the R frame "Vpredict". Each function becomes a new component with its row
// of covariances, so later directives can build on earlier ones.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::predict {

inline constexpr std::size_t kVpLabelWidth = 48;  // component labels, blank padded
inline constexpr std::size_t kVpDirectiveLabelWidth = 24;

// The component table: component 1 is the residual scale, component k + 1 variance
// parameter k, later ones are made by directives. VPVARMAT is the packed lower triangle of
// the approximate variance matrix of components 1..NVPCOMP, element (i, j), j <= i, at
// i(i - 1)/2 + j; it grows and shrinks with the table, so it never shares storage with
// anything else. The K-vector labels (M directives may name K vectors) count against the
// same capacity VPCAP.
struct VPTABLE {
  std::vector<std::string> VPLABELS;  // 48 characters each
  std::vector<double> VPVALUES;
  std::vector<double> VPVARMAT;
  std::vector<std::string> KVLABELS;  // labels of the K vectors, vector 1 first
  std::int32_t NVPCOMP = 0;
  std::int32_t VPCAP = 0;

  double& V(std::int32_t i, std::int32_t j) {
    if (j > i) std::swap(i, j);
    return VPVARMAT[static_cast<std::size_t>(i) * (i - 1) / 2 + j - 1];
  }
  double V(std::int32_t i, std::int32_t j) const { return const_cast<VPTABLE*>(this)->V(i, j); }
  double value(std::int32_t k) const { return VPVALUES[static_cast<std::size_t>(k) - 1]; }
  const std::string& label(std::int32_t k) const { return VPLABELS[static_cast<std::size_t>(k) - 1]; }
};

// Structure codes in the labels that the variance-components report hands over: the
// parameters of a uniform correlation with heterogeneous variances (coruh) carry "R    1"
// (the correlation) and "V    i" (variance i) from character 41 on, so that the S and V
// directives can recognise the block and turn it into the equivalent unstructured matrix.
inline constexpr std::size_t kVpCodeColumn = 40;
std::string VPCODEDLABEL(const std::string& label, char letter, std::int32_t index);

// The capacity of the table for NGAMMA variance parameters.
std::int32_t VPCAPACITY(std::int32_t NGAMMA);

// Reads the VPREDICT statement's directive lines from the command file into the directive
// file; the first line that is not a directive is handed back to the line reader.
void PARSEVPREDICT(Job& job);

// Replaces the names in a directive line by component numbers or ranges. False when a name
// matches no label; the messages then went to `report` and `screen`.
bool PARSEVPLINE(const VPTABLE& table, std::string& line, std::ostream& report, std::ostream& screen);

// Evaluates the directive file against the fitted components: `labels` and `values` hold
// NGAMMA + 1 entries (the residual scale first), `V` their packed variance matrix on the
// same scale as the values. Writes the .kvp file and deletes the directive file.
void RUNVPREDICT(Job& job, std::vector<std::string> labels, std::vector<double> values, std::vector<double> V);

}  // namespace korvane::predict
