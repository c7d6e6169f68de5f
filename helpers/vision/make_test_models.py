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

    # The three parts of a point-prompt segmentation network. The decoder's three candidate
    # masks are the red, green and blue of the picture pooled to 4 x 4 (logit 8 v - 4), with
    # the scores 0.2, 0.5 and 0.9, so the blue one is chosen.
    sam = os.path.join(folder, "sam")
    part = "SAM2_1Tiny{}FLOAT16.mlmodelc"
    save(sam, part.format("ImageEncoder"),
         [helper.make_node("GlobalAveragePool", ["image"], ["image_embedding"]),
          helper.make_node("AveragePool", ["image"], ["feats_s0"], kernel_shape=[256, 256],
                           strides=[256, 256]),
          helper.make_node("AveragePool", ["image"], ["feats_s1"], kernel_shape=[512, 512],
                           strides=[512, 512])],
         [tensor("image", [1, 3, 1024, 1024])],
         [tensor("image_embedding", [1, 3, 1, 1]), tensor("feats_s0", [1, 3, 4, 4]),
          tensor("feats_s1", [1, 3, 2, 2])])
    save(sam, part.format("PromptEncoder"),
         [helper.make_node("Mul", ["points", "one"], ["sparse_embeddings"]),
          helper.make_node("Mul", ["labels", "one"], ["dense_embeddings"])],
         [tensor("points", [1, 1, 2]), tensor("labels", [1, 1])],
         [tensor("sparse_embeddings", [1, 1, 2]), tensor("dense_embeddings", [1, 1])],
         [constant("one", [1], [1.0])])
    identity = [1.0 if row == column else 0.0 for row in range(3) for column in range(3)]
    save(sam, part.format("MaskDecoder"),
         [helper.make_node("Conv", ["image_embedding", "zero", "score_of"], ["scores"],
                           kernel_shape=[1, 1]),
          helper.make_node("Conv", ["feats_s0", "gain", "shift"], ["low_res_masks"],
                           kernel_shape=[1, 1])] +
         # OpenCV wants every input used: the rest pass through to outputs no one reads.
         [helper.make_node("Mul", [name, "one"], [name + "_seen"])
          for name in ("feats_s1", "sparse_embedding", "dense_embedding")],
         [tensor("image_embedding", [1, 3, 1, 1]), tensor("feats_s0", [1, 3, 4, 4]),
          tensor("feats_s1", [1, 3, 2, 2]), tensor("sparse_embedding", [1, 1, 2]),
          tensor("dense_embedding", [1, 1])],
         [tensor("scores", [1, 3, 1, 1]), tensor("low_res_masks", [1, 3, 4, 4]),
          tensor("feats_s1_seen", [1, 3, 2, 2]), tensor("sparse_embedding_seen", [1, 1, 2]),
          tensor("dense_embedding_seen", [1, 1])],
         [constant("zero", [3, 3, 1, 1], [0.0] * 9), constant("score_of", [3], [0.2, 0.5, 0.9]),
          constant("gain", [3, 3, 1, 1], [8 * v for v in identity]),
          constant("shift", [3], [-4.0] * 3), constant("one", [1], [1.0])])


if __name__ == "__main__":
    main(sys.argv[1])
