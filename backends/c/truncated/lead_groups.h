// LeadGroups: the rows of a DegreeBox of degree at most its order, arranged
// for the power recurrence. The box's runs (rows sharing every exponent but
// the last) are grouped by the degree of their lead, and the runs of one
// group lie side by side: row q of the i-th run of group L (runs in slot
// order) is at position offset + q * width + i of that group. A step along
// the last variable is then one contiguous row of a group, and a term that
// moves runs to a higher group moves contiguous segments of a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "truncated/degree_box.h"

// The runs of one lead degree: `width` runs of `length` rows each.
struct LeadGroup {
    uint32_t offset, width, length;
};

// Runs i .. i + count of a group that a term moves to runs j .. j + count of
// a higher group.
struct RunSegment {
    uint32_t from, to, count;
};

class LeadGroups {
public:
    explicit LeadGroups(const DegreeBox& box);

    const DegreeBox& box() const { return box_; }
    // A number that no other LeadGroups of this process has.
    uint64_t id() const { return id_; }
    int order() const { return box_.order(); }

    // The number of positions, one per row of degree at most the order.
    size_t positions() const { return slot_of_position_.size(); }

    // The group of lead degree L (width 0 where the box has no such run).
    const LeadGroup& group(int lead) const { return groups_[static_cast<size_t>(lead)]; }

    // The box slot of every position, and the position of every rank.
    uint32_t slot_of_position(size_t p) const { return slot_of_position_[p]; }
    uint32_t position_of_rank(size_t r) const { return position_of_rank_[r]; }

    // Set `segments` and `begin` to the moves of a term whose lead (its
    // exponents but the last) has slot `lead_slot` and degree `lead_degree`
    // >= 1: the segments from group L are segments[begin[L] .. begin[L + 1]),
    // for L up to order - lead_degree; runs whose target leaves the box are
    // left out.
    void moves(uint32_t lead_slot, int lead_degree, std::vector<RunSegment>& segments,
               std::vector<uint32_t>& begin) const;

private:
    const DegreeBox& box_;
    uint64_t id_;
    std::vector<LeadGroup> groups_;            // order + 1 entries
    std::vector<uint32_t> run_base_;           // by group, then index in the group
    std::vector<uint32_t> group_begin_;        // runs of group L: run_base_[begin[L] ..)
    std::vector<int32_t> run_index_of_lead_;   // box slot / run extent -> index in its group
    std::vector<int32_t> run_degree_of_lead_;  // box slot / run extent -> lead degree or -1
    std::vector<uint32_t> slot_of_position_, position_of_rank_;
};

// Terms moved by one lead shift: the segments of LeadGroups::moves, kept
// per thread for the shifts seen so far.
class LeadMoves {
public:
    // Return the moves of a term with lead slot `lead_slot` and lead degree
    // `lead_degree` >= 1 in `groups`, from the cache when seen before.
    struct Moves {
        const RunSegment* segments;
        const uint32_t* begin;
    };
    Moves get(const LeadGroups& groups, uint32_t lead_slot, int lead_degree);

private:
    struct Entry {
        uint32_t lead_slot;
        std::vector<RunSegment> segments;
        std::vector<uint32_t> begin;
    };
    uint64_t groups_id_ = 0;
    std::vector<Entry> entries_;
};
