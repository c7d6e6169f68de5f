// The recipe as the page holds it: a list of operations, and the part targets some of them
// name. The application reads and checks every field; the page keeps what it does not know.

export interface EditOp {
  op: string;
  [key: string]: unknown;
}

export interface Recipe {
  ops: EditOp[];
  [key: string]: unknown;
}

export interface Target {
  kind: string;
  [key: string]: unknown;
}
