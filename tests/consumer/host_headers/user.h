// A header of the host that shares a name with one of ours.
#error "the host's own user.h was taken for ostrel's"
