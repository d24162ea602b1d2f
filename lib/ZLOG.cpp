// The process logger arrives here.
