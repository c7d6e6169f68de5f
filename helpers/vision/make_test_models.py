"""Writes the tiny ONNX model folders the model-job tests run: make_test_models.py <folder>."""
import os
import sys

import onnx
from onnx import TensorProto, helper

FLOAT = TensorProto.FLOAT


def tensor(name, dims):
    return helper.make_tensor_value_info(name, FLOAT, dims)


def constant(name, dims, values):
    return helper.make_tensor(name, FLOAT, dims, values)


def save(folder, name, nodes, inputs, outputs, constants=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, list(constants))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    path = os.path.join(folder, name)
    os.makedirs(path, exist_ok=True)
    onnx.save(model, os.path.join(path, "model.onnx"))


def main(folder):
    # Four times bigger by repeating pixels, any tile size.
    save(folder, "nearest4",
         [helper.make_node("Resize", ["input", "roi", "scales"], ["activation_out"],
                           mode="nearest", coordinate_transformation_mode="asymmetric",
                           nearest_mode="floor")],
         [tensor("input", [1, 3, "h", "w"])], [tensor("activation_out", [1, 3, "H", "W"])],
         [constant("roi", [0], []), constant("scales", [4], [1, 1, 4, 4])])

    # Blacks out the masked part of a 256 x 192 picture.
    save(folder, "blackout",
         [helper.make_node("Sub", ["one", "mask"], ["keep"]),
          helper.make_node("Mul", ["image", "keep"], ["output"])],
         [tensor("image", [1, 3, 192, 256]), tensor("mask", [1, 1, 192, 256])],
         [tensor("output", [1, 3, 192, 256])], [constant("one", [1], [1.0])])

    # The same with its picture input called "picture".
    save(folder, "misnamed",
         [helper.make_node("Sub", ["one", "mask"], ["keep"]),
          helper.make_node("Mul", ["picture", "keep"], ["output"])],
         [tensor("picture", [1, 3, 192, 256]), tensor("mask", [1, 1, 192, 256])],
         [tensor("output", [1, 3, 192, 256])], [constant("one", [1], [1.0])])

    # Depth as the brightness of a 128 x 96 picture, and a flat depth.
    for name, weight, bias in (("brightness", 1.0 / 3, 0.0), ("flat", 0.0, 0.5)):
        save(folder, name,
             [helper.make_node("Conv", ["image", "weight", "bias"], ["depth"], kernel_shape=[1, 1])],
             [tensor("image", [1, 3, 96, 128])], [tensor("depth", [1, 1, 96, 128])],
             [constant("weight", [1, 3, 1, 1], [weight] * 3), constant("bias", [1], [bias])])


if __name__ == "__main__":
    main(sys.argv[1])
